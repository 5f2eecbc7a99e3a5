/*
 * Sets up what a search run works with: the newsrc objects for the given paths, the login, the
 * limits, the storage settings and the kill patterns. KNewsSearchSession hands inRC down to
 * KNewsSession, which makes SearchRC of it, and makes the other newsrc objects itself. New kill
 * patterns wait in pendingKills_ until TakePendingKills moves them into killSearch_; the matchers
 * are dropped whenever that search changes. The group and search lists are made on first request.
 */
#include "search/KNewsSearchSession.h"

#include "folders/KNntpStorage.h"
#include "newsrc/KNewsRC.h"
#include "search/KNewsGroup.h"
#include "search/KXNewsFolderEntry.h"

namespace {

bool Given(const char* path) {
    return path && *path;
}

// Builds list names such as "KNewsSession::main:MissingGroups" for a session called "main"; a null
// name leaves that place empty.
std::string Named(const char* cls, const char* name, const char* role) {
    return std::string(cls) + "::" + (name ? name : "") + ":" + role;
}

}  // namespace

KNewsSession::KNewsSession(const char* name, const char* searchRCPath, const char* host,
                           std::int32_t port, const char* login, const char* login2)
    : KNntpSession(name, host, port, false), login_(login), login2_(login2), spare_("") {
    // Without a path searchRC_ stays null, and so does what GetSearchRC returns.
    if (Given(searchRCPath)) searchRC_ = std::make_unique<KNewsRC>(searchRCPath, 0, 0);
    missingGroups_ =
        std::make_unique<KStringList>(Named("KNewsSession", name, "MissingGroups").c_str(), 1);
}

KNewsSession::~KNewsSession() = default;

int KNewsSession::Connect(const char* host, std::int32_t port) {
    int rc = KNntpSession::Connect(host, port);
    // A failed connect is returned as it is, and a session without a login or a simulated one
    // stops here with 0; otherwise the result of the login becomes the result of Connect.
    if (rc != 0 || login_.IsEmpty() || IsSimulated()) return rc;
    return Authenticate(login_.Str().c_str(), login2_.IsEmpty() ? nullptr : login2_.Str().c_str());
}

KCB* KNewsSession::SetGroupsCallback(KCB* cb) {
    KCB* old = groupsCallback_;
    groupsCallback_ = cb;
    return old;
}

KNewsGroupList* KNewsSession::OpenGroups() {
    if (!openGroups_)
        openGroups_ = std::make_unique<KNewsGroupList>(
            Named("KNewsSession", GetName(), "OpenGroups").c_str());
    return openGroups_.get();
}

KNewsSearchSession::KNewsSearchSession(const char* name, const char* inRC, const char* outRC,
                                       const char* host, std::int32_t port, const char* login,
                                       const char* login2, const char* xrefRC, const char* readRC,
                                       const char* killedRC, const char* badRC,
                                       const char* masterRC, const char* saveDirBase,
                                       const char* mailBoxBase, const char* letters,
                                       std::int32_t realSave, std::int32_t rangeGap,
                                       std::int32_t maxChunk, std::int32_t useXOver)
    : KNewsSession(name, inRC, host, port, login, login2),
      realSave_(realSave),
      letters_(letters && std::string_view(letters) == "A" ? "SMRKUF" : letters),
      rangeGap_(rangeGap),
      maxChunk_(maxChunk == 0 ? 201 : maxChunk),
      useXOver_(useXOver),
      saveDirBase_(saveDirBase),
      mailBoxBase_(mailBoxBase) {
    // The last argument is what sets these five apart from MasterRC below: 1 lets a missing file
    // be created, 0 does not.
    if (Given(outRC)) foundRC_ = std::make_unique<KNewsRC>(outRC, 0, 1);
    if (Given(xrefRC)) xrefRC_ = std::make_unique<KNewsRC>(xrefRC, 0, 1);
    if (Given(readRC)) readRC_ = std::make_unique<KNewsRC>(readRC, 0, 1);
    if (Given(killedRC)) killedRC_ = std::make_unique<KNewsRC>(killedRC, 0, 1);
    if (Given(badRC)) badRC_ = std::make_unique<KNewsRC>(badRC, 0, 1);
    if (Given(masterRC)) masterRC_ = std::make_unique<KNewsRC>(masterRC, 0, 0);
}

KNewsSearchSession::~KNewsSearchSession() = default;

KNewsSearchList* KNewsSearchSession::Searches() {
    if (!searches_)
        searches_ = std::make_unique<KNewsSearchList>(
            Named("KNewsSearchSession", GetName(), "Searchs").c_str());
    return searches_.get();
}

void KNewsSearchSession::SetKillSearch(std::unique_ptr<KNewsSearch> search) {
    // Must come before the assignment, which destroys the old kill search the kill matcher still
    // points into.
    DropMatchers();
    killSearch_ = std::move(search);
}

// Only queues the pattern; a null one is ignored. SetKillSearch leaves the queue alone, so waiting
// patterns join whichever kill search is set when TakePendingKills runs.
void KNewsSearchSession::AddKillPattern(std::unique_ptr<KNewsSearchPattern> pattern) {
    if (pattern) pendingKills_.push_back(std::move(pattern));
}

void KNewsSearchSession::TakePendingKills() {
    // With nothing waiting the matchers are kept, so they are not rebuilt for nothing.
    if (pendingKills_.empty()) return;
    if (!killSearch_) killSearch_ = std::make_unique<KNewsSearch>("Kill", 0, "", "", "");
    for (auto& p : pendingKills_) killSearch_->AddPattern(std::move(p));
    pendingKills_.clear();
    // The kill matcher was built over the old patterns.
    DropMatchers();
}

std::int32_t KNewsSearchSession::SetMaxLines(std::int32_t n) {
    std::int32_t old = maxLines_;
    maxLines_ = n;
    return old;
}

std::uint32_t KNewsSearchSession::SetMaxArticles(std::uint32_t n) {
    std::uint32_t old = maxArticles_;
    maxArticles_ = n;
    return old;
}

std::uint32_t KNewsSearchSession::SetMaxGroups(std::uint32_t n) {
    std::uint32_t old = maxGroups_;
    maxGroups_ = n;
    return old;
}

// Returns the old folder but not the old type, so a caller that wants to restore both must read
// GetDefaultSaveType first. The type is cut to 8 bits: 257 is kept as 1.
KXNewsFolderEntry* KNewsSearchSession::SetDefaultFolder(KXNewsFolderEntry* folder, int type) {
    KXNewsFolderEntry* old = defaultFolder_;
    defaultFolder_ = folder;
    defaultSaveType_ = static_cast<std::uint8_t>(type);
    return old;
}

// Case counts, and the letters are those after expansion: a session made with "A" has 'K' but not
// 'A'.
int KNewsSearchSession::HasLetter(char letter) const {
    return letters_.Str().find(letter) != std::string::npos;
}

// A null or empty base makes HasStorage false, though the link is still stored. storage_ and
// ownedStorage_ are left as they are.
void KNewsSearchSession::SetStorage(const char* storageBase, std::int64_t storageRCLink) {
    storageBase_.SetText(storageBase);
    hasStorage_ = storageBase && *storageBase;
    storageRCLink_ = storageRCLink;
}
