// Mailboxes and XNews folders. The input is a mailbox on its own, and also an XNews folder: the
// bytes before the first "\n--mailbox--\n" are the folder's index file, the rest its mailbox.
// Both are loaded and written back (to scratch files), as a run that removes nothing would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "folders/KMailArticleList.h"
#include "folders/KXNewsFolder.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qfuzz::ScratchFiles files;
    static const std::string mbox = files.Add(qfuzz::ScratchPath("mail", ".mbx"));
    static const std::string folderBox = files.Add(qfuzz::ScratchPath("xnews", ".mbx"));
    // The same index bytes under both names: the queue version reads ".qdr", the others ".hdr".
    static const std::string queueIndex = files.Add(qfuzz::ScratchPath("xnews", ".qdr"));
    static const std::string plainIndex = files.Add(qfuzz::ScratchPath("xnews", ".hdr"));
    std::string_view input = qfuzz::View(data, size);
    if (qfuzz::WriteFile(mbox, input)) {
        KMailArticleList list(mbox.c_str(), 1, 0);
        for (std::int64_t i = 0; i < list.ArticleCount() && i < 1000; ++i)
            if (KNntpArticle* a = list.GetArticle(i)) a->HeaderValue("Subject");
        if (list.ArticleCount() > 1) list.RemoveArticle(list.GetArticle(0), 1);
        list.Write();
    }
    auto [index, box] = qfuzz::SplitAt(input, "\n--mailbox--\n");
    for (std::int32_t version : {KXNewsArticle::kVersion2, KXNewsArticle::kVersionQueue}) {
        const std::string& indexPath =
            version == KXNewsArticle::kVersionQueue ? queueIndex : plainIndex;
        if (!qfuzz::WriteFile(indexPath, index) || !qfuzz::WriteFile(folderBox, box)) break;
        KXNewsFolder folder("fuzz", folderBox.c_str(), 0, version);
        folder.Load(1);
        folder.Load(0);
        folder.ArticleCount();
        folder.FindArticle("<1@fuzz>");
        if (!folder.IsUnreadable()) {
            folder.SetDirty(true);
            folder.Write();
        }
    }
    return 0;
}
