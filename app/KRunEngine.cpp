// The engine operations of a run as the search library provides them.
#include "app/KQuelmApp.h"
#include "foundation/KCB.h"
#include "nntp/KNntpArticle.h"
#include "search/KNZBFile.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

// Builds the table of operations a run calls, mostly as thin lambdas that forward to the file,
// session or group passed in. None captures anything, so the table holds no state of its own.
// Showing an NZB is the one operation worked out here, by walking the loaded threads and reporting
// to two optional callbacks.
KQuelmApp::RunEngine KQuelmApp::DefaultRunEngine() {
    RunEngine e;
    e.run = [](KNewsSearchFile* file, KNewsSearchSession* session) { return file->Run(session); };
    e.lockServer = [](KNewsSearchFile* file, int minutes, const char* reason, const char* server) {
        return file->LockServer(minutes, reason, server);
    };
    e.currentLine = [](KNewsSearchSession* s) { return std::string(s->CurrentLine()); };
    // The cast is unchecked: the user data must be null or point to a KNewsSearchList.
    e.groupSearches = [](KNewsGroup* g) -> KTmplList<KNewsSearch>* {
        // The session hands a group its active searches through the group's user data.
        return static_cast<KNewsSearchList*>(g->GetUserData());
    };
    e.markXRef = [](KNewsSearchSession* s, KNntpArticle* a, int found) {
        return s->MarkXRef(a, found);
    };
    e.importNzb = [](KNewsSearchFile* file, const char* path) {
        return file->ImportNZB(path, 1, 1);
    };
    e.showNzb = [](KNewsSearchFile*, const char* path, KCB* match, KCB* progress) {
        KNZBFile nzb(path);
        // Both early returns come before Begin, so a failed or empty load leaves progress
        // untouched.
        if (nzb.Load() != 0) return 1;
        KThreadList* threads = nzb.Threads();
        if (!threads || threads->Count() == 0) return 1;
        if (progress) progress->Begin(nzb.ArticleCount());
        std::int64_t n = 0;
        for (std::int64_t t = 0; t < threads->Count(); ++t) {
            KNewsThread* thread = threads->GetAt(t);
            for (std::int64_t i = 0; thread && i < thread->ArticleCount(); ++i) {
                if (KNntpArticle* a = thread->GetArticle(i))
                    if (match) match->Event(a, thread, nullptr, 1, 0);
                // Null articles are stepped too: threads of 3 and 2 slots give steps 1 to 5.
                if (progress) progress->Step(++n);
            }
        }
        if (progress) progress->End();
        return 0;
    };
    return e;
}
