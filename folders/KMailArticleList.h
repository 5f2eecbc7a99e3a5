// KMailArticleList: a mail client's mailbox file whose messages are separated by lines beginning
// "From - " (the form that saving matches writes), kept as articles; the caller may remove some
// and write the file back. Write replaces the file atomically (temporary file in the same
// folder, flush, rename), so a reader sees the old mailbox or the new one, never a mix. The
// messages that stay are written back with the bytes they were read with (plus the separator
// line that ended them, as the header "X-Qlm-FromTerm"); changes made to a message's fields
// through GetArticle are therefore not written.
//
// Ownership: the list owns its articles; an article pointer from GetArticle stays valid until it
// is removed with destroy, or the list is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/KFile.h"
#include "foundation/KList.h"
#include "nntp/KNntpArticle.h"

class KMailArticleList : public KFile {
  public:
    static constexpr const char* kSeparator = "From - ";

    // readOnly non-zero: the file is opened for reading only and Write refuses; zero: read-write,
    // denying other writers while the list holds it open.
    KMailArticleList(const char* path, int loadNow = 0, int readOnly = 0);
    ~KMailArticleList() override;

    // 0, or 3 when already loaded. A file that cannot be opened loads as an empty list.
    int Load();
    std::int64_t ArticleCount() const { return articles_ ? articles_->Count() : 0; }
    KNntpArticle* GetArticle(std::int64_t index) {
        return articles_ ? articles_->GetAt(index) : nullptr;
    }
    // 0, or -1 when not loaded or the article is not in the list. Without destroy the caller
    // owns the article afterwards.
    int RemoveArticle(KNntpArticle* article, int destroy);
    // 0; 1 when read only, not loaded, or the file could not be replaced (it is left whole).
    int Write();
    // The file's own byte write stays callable beside the whole-list Write above.
    using KFile::Write;

  private:
    std::unique_ptr<KDTmplList<KNntpArticle>> articles_;
    // The exact text of each message as read (the article reader trims lines and splits folded
    // headers): Write puts it back as it was, so a rewrite changes only what was removed.
    std::unordered_map<const KNntpArticle*, std::string> raw_;
    int readOnly_;
};
