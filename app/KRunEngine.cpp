// The engine operations of a run as the search library provides them.
#include "app/KQuelmApp.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

KQuelmApp::RunEngine KQuelmApp::DefaultRunEngine() {
    RunEngine e;
    e.run = [](KNewsSearchFile* file, KNewsSearchSession* session) { return file->Run(session); };
    e.lockServer = [](KNewsSearchFile* file, int minutes, const char* reason, const char* server) {
        return file->LockServer(minutes, reason, server);
    };
    e.currentLine = [](KNewsSearchSession* s) { return std::string(s->CurrentLine()); };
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
    return e;
}
