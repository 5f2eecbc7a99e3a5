// The engine operations of a run as the search library provides them.
#include "app/KQuelmApp.h"
#include "nntp/KNntpArticle.h"
#include "search/KNewsGroup.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

KQuelmApp::RunEngine KQuelmApp::DefaultRunEngine() {
    RunEngine e;
    e.run = [](KNewsSearchFile*, KNewsSearchSession*) { return 1; };
    e.lockServer = [](KNewsSearchFile*, int, const char*, const char*) { return 0; };
    e.currentLine = [](KNewsSearchSession* s) { return std::string(s->CurrentLine()); };
    e.groupSearches = [](KNewsGroup* g) -> KTmplList<KNewsSearch>* {
        return static_cast<KNewsSearchList*>(g->GetUserData());
    };
    return e;
}
