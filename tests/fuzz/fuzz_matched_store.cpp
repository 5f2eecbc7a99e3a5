// The matched-articles store: the input is a store file, loaded into the controller's match
// list (a header line of field names, then one tab-separated record per line).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/KQuelmApp.h"
#include "search/KNewsThread.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qfuzz::ScratchFiles files;
    static const std::string path = files.Add(qfuzz::ScratchPath("store", ".txt"));
    if (!qfuzz::WriteFile(path, qfuzz::View(data, size))) return 0;
    static KQuelmApp* app = new KQuelmApp(nullptr);  // one for the process, as in the program
    app->LoadMatches(path.c_str());
    if (app->Matched()) app->Matched()->Clear();
    return 0;
}
