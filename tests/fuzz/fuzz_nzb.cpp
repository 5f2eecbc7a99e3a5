// The XML reader and the NZB reader on top of it: the input is an NZB file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/KXMLFile.h"
#include "search/KNZBFile.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qfuzz::ScratchFiles files;
    static const std::string path = files.Add(qfuzz::ScratchPath("nzb", ".nzb"));
    if (!qfuzz::WriteFile(path, qfuzz::View(data, size))) return 0;
    {
        KXMLFile xml(path.c_str(), 1);
        if (KXMLElement* root = xml.GetRoot())
            for (std::int64_t i = 0; i < root->ElementCount() && i < 1000; ++i)
                root->GetElement(i);
    }
    KNZBFile nzb(path.c_str());
    if (nzb.Load() == 0 && nzb.Threads()) nzb.ArticleCount();
    KXMLFile::RepairAmpersands(qfuzz::View(data, size < 4096 ? size : 4096));
    return 0;
}
