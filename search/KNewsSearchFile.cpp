/*
 * Turns the sections of the search file into sessions filled with searches. Build drops the old
 * sessions, loads tokens and folders, reads the Config section and then one server's section over
 * it, makes the sessions from the result and walks the sections whose names start with S. Values
 * have their tokens replaced as they are read, so the tokens must be loaded before the rest. The
 * session must exist before a section is built, because the section builders take the base
 * directories from it and add their searches to it. Faults go to the trace through Error; an
 * expression that does not compile is also kept in problems_, and an unusual header in warnings_.
 */
#include "search/KNewsSearchFile.h"

#include <algorithm>
#include <climits>
#include <unordered_set>
#include <vector>

#include "foundation/KCB.h"
#include "foundation/KQuelmAppIF.h"
#include "foundation/KRegExp.h"
#include "foundation/KTrace.h"
#include "search/KNewsSearch.h"
#include "search/KNewsSearchSession.h"
#include "search/KScoreFile.h"

namespace {

// The trace format prints the address with %#lx, which takes an unsigned long; where long is
// narrower than a pointer, the upper bits are lost.
unsigned long Addr(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

// Gives at least one element, so callers may read [0] unchecked: empty text yields one empty
// string, and "a;;b" yields "a", "" and "b". Empty fields are kept because the callers go by
// position.
std::vector<std::string> SplitFields(std::string_view text, char sep) {
    std::vector<std::string> out;
    while (true) {
        size_t at = text.find(sep);
        out.emplace_back(TrimView(text.substr(0, at)));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

// Trailing fields of an entry may be left out; a missing one reads the same as an empty one.
std::string Field(const std::vector<std::string>& f, size_t i) {
    return i < f.size() ? f[i] : std::string();
}

std::string SlashPath(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Without a base the second part stands alone; joining anyway would put a slash in front and turn
// a relative path into an absolute one.
std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return SlashPath(b);
    return SlashPath(a + "/" + b);
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Scores are sums and products of numbers from the file; out-of-range ones are held at the ends
// rather than overflowing.
std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

std::int64_t SatMul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Operands of different sign overflow downwards, those of the same sign upwards. Neither can
    // be zero here, since a product with zero does not overflow.
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    return r;
}

void FillList(KStringList* list, std::string_view text) {
    for (const std::string& s : SplitFields(text, ','))
        if (!s.empty()) list->AddText(s.c_str());
}

}  // namespace

KNewsSearchFile::KNewsSearchFile(const char* path, KQuelmAppIF* app)
    : KIniFile(path, 0),
      headerPrefix_("X-Qlm"),
      reList_("ReList", 1),
      prefixList_("PrefixList", 1),
      postList_("PostList", 1),
      uuList_("UUList", 1),
      tokens_("KNewsSearchFile:Tokens", 1),
      tokenQuote_("%"),
      app_(app),
      trueWords_("KNewsSearchFile:TrueWords", 1),
      falseWords_("KNewsSearchFile:FalseWords", 1),
      folders_("KNewsSearchFile:Folders"),
      xnewsFolders_("KNewsSearchFile:XNewsFolders") {
    // These words must be known before a flag is read; the "Booleans" key of the Config section
    // adds to them and does not replace them.
    FillList(&trueWords_, "on,true,t,yes,y,1");
    FillList(&falseWords_, "off,false,f,no,n,0");
}

KNewsSearchFile::~KNewsSearchFile() {
    // Sessions point into the folder list; they go first.
    saveSession_.reset();
    session_.reset();
}

KQuelmAppIF* KNewsSearchFile::App() const {
    return app_ ? app_ : KQuelmAppIF::Instance();
}

KCB* KNewsSearchFile::SetProgress(KCB* progress) {
    KCB* old = progress_;
    progress_ = progress;
    return old;
}

// what is 0 to begin with n as the total, 1 for a step at n, and anything else to end. Without a
// progress object the calls do nothing, so callers need not check.
void KNewsSearchFile::Progress(int what, std::int64_t n) {
    if (!progress_) return;
    if (what == 0)
        progress_->Begin(n);
    else if (what == 1)
        progress_->Step(n);
    else
        progress_->End();
}

void KNewsSearchFile::Error(const char* method, const std::string& text) {
    // The same fault is met again on every Build and by every getter that reads the entry;
    // the trace gets it once.
    std::string key = std::string(method) + "\n" + text;
    // The key joins method and text, so the same text from two methods is traced twice, while a
    // repeat from one method is dropped.
    if (!reported_.insert(key).second) return;
    KTRACE(kTraceError, "%#lx %s %s %s,%s Error %s\n", Addr(this), GetName(), "KSearch",
           "KNewsSearchFile", method, CutText(text.c_str(), 500));
}

// ---------------------------------------------------------------------------------------------
// Value forms

std::int64_t KNewsSearchFile::ParseNumber(std::string_view text, std::int64_t def) {
    // Only empty text gives def. Reading stops at the first character that is not a digit, so
    // "12abc" gives 12 and "abc" gives 0; callers for whom 0 is no valid value have to check the
    // result themselves.
    if (text.empty()) return def;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    std::int64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int d = text[i] - '0';
        // The test is made before multiplying, because signed overflow is undefined. A number too
        // large is held at INT64_MAX, which can also be negated without overflow.
        if (n > (INT64_MAX - d) / 10) {
            n = INT64_MAX;
            break;
        }
        n = n * 10 + d;
    }
    return negative ? -n : n;
}

// A word can be neither true nor false: callers ask IsTrue first and then IsFalse, and keep their
// default when both give 0.
int KNewsSearchFile::IsTrue(std::string_view word) {
    for (KString* w : trueWords_)
        if (EqualsNoCase(w->View(), word)) return 1;
    return 0;
}

int KNewsSearchFile::IsFalse(std::string_view word) {
    for (KString* w : falseWords_)
        if (EqualsNoCase(w->View(), word)) return 1;
    return 0;
}

// Replaces quoted token names from the left, searching from the start again after each one, so a
// token's value may itself hold tokens. With the quote "%", DIR = "a/%SUB%" and SUB = "b", the
// text "%DIR%/x" becomes "a/%SUB%/x" and then "a/b/x".
std::string KNewsSearchFile::Expand(const std::string& in) {
    if (tokenQuote_.IsEmpty() || tokens_.Count() == 0) return in;
    const char q = tokenQuote_.CharAt(0);
    std::string text = in;
    for (int replacements = 0;; ++replacements) {
        size_t open = text.find(q);
        if (open == std::string::npos) break;
        size_t close = text.find(q, open + 1);
        if (close == std::string::npos) break;
        std::string name = text.substr(open + 1, close - open - 1);
        KNamedString* token = name.empty() ? nullptr : tokens_.FindByName(name.c_str());
        // An empty or unknown name ends the whole expansion, not just this pair; whatever follows
        // it stays as written.
        if (!token) break;
        // A token that contains itself would never run out of quotes. The count stops endless
        // replacing, and the length stops a value that grows with each round; the text reached so
        // far is returned.
        if (replacements >= kMaxTokenReplacements ||
            static_cast<std::int64_t>(text.size()) > kMaxExpandedLength) {
            Error("ExpandTokens", "Token loop " + name + " in " + in.substr(0, 200));
            break;
        }
        const char* v = token->KString::Text();
        text.replace(open, close - open + 1, v ? v : "");
    }
    return text;
}

const char* KNewsSearchFile::ExpandTokens(const char* text) {
    if (!text) return nullptr;
    // Expand returns a local string, so its text is copied to the pool to give the caller a
    // pointer that outlives this call.
    return PoolCopy(Expand(text));
}

std::optional<std::string> KNewsSearchFile::Value(KIniSection* section, const char* key,
                                                  const char* fallback) {
    // No value means the entry is absent, while an entry without text gives an empty string. Many
    // callers depend on the difference: an absent key leaves the earlier setting alone, an empty
    // one can overwrite it.
    if (!section || !key) return std::nullopt;
    // The argument type picks the lookup: a string names the section to fall back on, and the
    // integer 0 asks for a plain lookup that does not create the entry.
    KIniEntry* e = fallback ? section->GetEntry(key, fallback) : section->GetEntry(key, 0);
    if (!e) return std::nullopt;
    return Expand(e->Value());
}

std::optional<std::string> KNewsSearchFile::PathValue(KIniSection* section, const char* key,
                                                      const char* fallback) {
    auto v = Value(section, key, fallback);
    // The slashes are turned after the tokens are replaced, so backslashes that come from a
    // token's value are changed as well.
    if (v) *v = SlashPath(*v);
    return v;
}

const char* KNewsSearchFile::GetValue(KIniSection* section, const char* key, const char* def,
                                      const char* fallback) {
    // Without a section the answer is null even when def is given; GetNumber handles that case
    // itself. An entry that is present but empty gives the empty text and not def.
    if (!section) return nullptr;
    auto v = Value(section, key, fallback);
    if (v) return PoolCopy(*v);
    if (!def) return nullptr;
    return PoolCopy(Expand(def));
}

std::int64_t KNewsSearchFile::GetNumber(KIniSection* section, const char* key, const char* def,
                                        const char* fallback) {
    const char* v = GetValue(section, key, def, fallback);
    // Missing and empty values both take def here, so "Beeps=" with def "1" reads as 1. Text that
    // is not a number reads as 0.
    if (!v || !*v) return def ? ParseNumber(def, 0) : 0;
    return ParseNumber(v, 0);
}

int KNewsSearchFile::GetFlag(KIniSection* section, const char* key, int def, const char* fallback) {
    auto v = Value(section, key, fallback);
    if (!v) return def;
    if (IsTrue(*v)) return 1;
    if (IsFalse(*v)) return 0;
    // A word in neither list counts as if the key were absent.
    return def;
}

KIniSection* KNewsSearchFile::GetHostSection(const char* serverName) {
    if (!serverName) return nullptr;
    return GetSection((std::string("Host-") + serverName).c_str(), 0);
}

// create applies to the server's own section only; the fall-back section is looked up without
// adding anything to it.
KIniEntry* KNewsSearchFile::FindHostEntry(const char* key, const char* fallback,
                                          const char* serverName, int create) {
    if (KIniSection* host = GetHostSection(serverName))
        if (KIniEntry* e = host->GetEntry(key, create)) return e;
    if (!fallback) return nullptr;
    KIniSection* fb = GetSection(fallback, 0);
    return fb ? fb->GetEntry(key, 0) : nullptr;
}

// The value is passed on to sessions already built, so it works without another Build. A later
// Build with a Config section starts again from that section's value.
std::int32_t KNewsSearchFile::SetMaxArticles(std::int32_t n) {
    std::int32_t old = maxArticles_;
    maxArticles_ = n;
    if (session_) session_->SetMaxArticles(static_cast<std::uint32_t>(n));
    if (saveSession_) saveSession_->SetMaxArticles(static_cast<std::uint32_t>(n));
    return old;
}

KXNewsFolderEntry* KNewsSearchFile::FindFolder(const char* name) {
    if (!name || !*name) return nullptr;
    return folders_.FindByName(name);
}

void KNewsSearchFile::ReplaceList(KStringList* list, const std::optional<std::string>& text) {
    // An absent key empties the list as well, so nothing from an earlier Build lingers.
    list->DeleteAll();
    if (text) FillList(list, *text);
}

// ---------------------------------------------------------------------------------------------
// Tokens and folders

void KNewsSearchFile::LoadTokens() {
    KIniSection* section = GetSection("Tokens", 0);
    if (!section) return;
    // The quote is set before the other entries are walked, and the loop skips it so that it does
    // not become a token itself.
    if (KIniEntry* quote = section->GetEntry("Quote", 0)) tokenQuote_.SetText(quote->Value());
    for (std::int64_t i = 0; i < section->EntryCount(); ++i) {
        KIniEntry* e = section->GetEntryAt(i);
        if (!e || EqualsNoCase(e->GetName(), "Quote")) continue;
        // An entry without a value stands for its own name.
        std::string value = *e->Value() ? e->Value() : e->GetName();
        std::vector<std::string> list = SplitFields(value, ',');
        // An element that names a token already defined is replaced by that token's elements,
        // put in after the element that followed it; the walk goes on at the same place, so
        // inserted names are expanded too. A bound keeps self-containing tokens finite.
        int insertions = 0;
        // Names are bare here, without the quote sign, and tokens are added as they are read, so
        // an entry can use those above it. With A = "x,y", the entry B = "A,z" first becomes "z",
        // then "z,x,y"; the order of the elements therefore changes.
        for (size_t at = 0; at < list.size();) {
            KNamedString* t = list[at].empty() ? nullptr : tokens_.FindByName(list[at].c_str());
            if (!t) {
                ++at;
                continue;
            }
            if (++insertions > kMaxTokenReplacements) {
                Error("LoadTokens", std::string("Token loop ") + e->GetName());
                // Leaves the walk only: the list as it stands at this point is still joined and
                // stored as the token's value.
                break;
            }
            const char* tv = t->KString::Text();
            std::vector<std::string> parts = SplitFields(tv ? tv : "", ',');
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
            size_t where = std::min(at + 1, list.size());
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(where), parts.begin(),
                        parts.end());
        }
        std::string joined;
        for (size_t k = 0; k < list.size(); ++k) joined += (k ? "," : "") + list[k];
        tokens_.Add(new KNamedString(e->GetName(), joined.c_str()));
    }
}

void KNewsSearchFile::LoadFolders() {
    // Deleting the entries is possible only because Build has already dropped the sessions that
    // point to them. Without the section the list stays empty.
    folders_.DeleteAll();
    KIniSection* section = GetSection("XNewsFolders", 0);
    if (!section) return;
    std::int64_t n = section->EntryCount();
    // The names listed so far, so that a long section is not walked once per entry.
    std::unordered_set<std::string> listed;
    for (std::int64_t i = 0; i < n; ++i) {
        Progress(1, i);
        KIniEntry* e = section->GetEntryAt(i);
        // The first entry of a name wins, compared without case; later ones are skipped.
        if (!e || !listed.insert(ToLower(e->GetName())).second) continue;
        // Fields go by position: 1 is "Q" for a queue, 2 a path, 3 and 4 are handed on as they
        // are, and 5 is the save type. Field 0 is not used here.
        std::vector<std::string> f = SplitFields(Expand(e->Value()), ';');
        bool queue = EqualsNoCase(Field(f, 1), "Q");
        std::string saveType = Field(f, 5);
        folders_.Add(std::make_unique<KXNewsFolderEntry>(
            e->GetName(), queue, SlashPath(Field(f, 2)).c_str(), Field(f, 3).c_str(),
            Field(f, 4).c_str(), KNewsSearch::ParseSaveType(saveType.c_str())));
    }
}

// ---------------------------------------------------------------------------------------------
// Config and Host sections

void KNewsSearchFile::ReadServerKeys(KIniSection* s, bool host) {
    // Runs once for Config and once for the server's section, writing into the same fields. A key
    // the section lacks leaves its field untouched, which is how the server's values override the
    // general ones and inherit the rest.
    ServerSettings& st = settings_;
    auto number = [&](const char* key, std::int64_t& field) {
        if (auto v = Value(s, key)) field = ParseNumber(*v, field);
    };
    auto flag = [&](const char* key, std::int64_t& field) {
        if (auto v = Value(s, key)) {
            // A word that is neither true nor false keeps the value read before, so a slip in the
            // server's section leaves the Config setting in force.
            if (IsTrue(*v))
                field = 1;
            else if (IsFalse(*v))
                field = 0;
        }
    };
    auto path = [&](const char* key, std::unique_ptr<std::string>& field) {
        if (auto v = PathValue(s, key)) field = std::make_unique<std::string>(*v);
    };
    auto optPath = [&](const char* key, std::optional<std::string>& field) {
        if (auto v = PathValue(s, key)) field = *v;
    };
    auto quoted = [&](const char* key, KString& field) {
        if (auto v = Value(s, key)) field = KUnquotedString(v->c_str());
    };
    std::int64_t n;
    number("ConnectRetryAttempts", st.connectRetryAttempts);
    number("RangeGap", st.rangeGap);
    number("MaxChunk", st.maxChunk);
    // The 32-bit members go through a 64-bit n that starts with the current value: an absent key
    // writes the old value back, and a number out of range is clamped instead of cut.
    n = maxLines_;
    number("MaxLines", n);
    maxLines_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
    n = maxArticles_;
    number("MaxArticles", n);
    maxArticles_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
    n = maxArtsPerThread_;
    number("MaxArtsPerThread", n);
    maxArtsPerThread_ =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
    n = maxGroups_;
    number("MaxGroups", n);
    maxGroups_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
    n = mostRecentFirst_;
    number("MostRecentFirst", n);
    mostRecentFirst_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
    // The marks are read from Config alone. A search section may still override Mark, PostMark and
    // QlmMark for itself, but not SigMark.
    if (!host) {
        quoted("Mark", mark_);
        quoted("PostMark", postMark_);
        if (auto v = Value(s, "SigMark")) sigMark_.SetText(v->c_str());
        quoted("QlmMark", headerPrefix_);
    }
    path("InRC", inRC_);
    path("OutRC", outRC_);
    path("XRefRC", xrefRC_);
    path("ReadRC", readRC_);
    path("KilledRC", killedRC_);
    path("BadRC", badRC_);
    path("SaveRC", saveRC_);
    if (host) path("MasterRC", masterRC_);
    optPath("SaveDirBase", st.saveDirBase);
    optPath("MailBoxBase", st.mailBoxBase);
    number("RealSave", st.realSave);
    // The letter "A" alone is short for a fixed set; any other text is taken as the letters
    // themselves.
    if (auto v = Value(s, "MarkXRef")) st.markXRef = *v == "A" ? "SMRKUF" : *v;
    flag("UseXOVER", st.useXOver);
    flag("SimulateSaves", st.simulateSaves);
    number("SaveProgressEvery", st.saveProgressEvery);
    number("ServerKeepAlive", st.keepAlive);
    number("ServerReuseTimeout", st.reuseTimeout);
    number("MaxBodyBytes", st.maxBodyBytes);
    if (auto v = Value(s, "Timeout")) {
        // Zero, a negative number and text without leading digits all end up at 0 or below, so
        // they are reported and the earlier timeout stays.
        std::int64_t t = ParseNumber(*v, 0);
        if (t > 0)
            st.timeout = t;
        else
            Error("Build", "Bad Timeout " + *v + " in " + s->GetName() + ": kept " +
                               std::to_string(st.timeout) + " seconds");
    }
    if (auto v = Value(s, "TLS")) st.tls = *v;
    flag("TLSVerify", st.tlsVerify);
    optPath("TLSCAFile", st.tlsCAFile);
    if (host) {
        // Storage is the server's own: no fall-back to Config for it.
        st.storage = 0;
        st.storageBase.reset();
        flag("Storage", st.storage);
        optPath("StorageBase", st.storageBase);
        number("StorageRCLink", st.storageRCLink);
    } else {
        flag("Storage", st.storage);
        optPath("StorageBase", st.storageBase);
    }

    // "Host": host, optionally ":port", optionally ",login" (everything after the first comma).
    // The Config value is the fall-back of a Host section without "Host", so it is read the same
    // way: its login text is not taken for part of the port.
    if (auto v = Value(s, "Host")) {
        // The login is split off first, so a colon inside it cannot be mistaken for the start of a
        // port. "news:563,me" gives host "news", port 563 and login "me".
        std::string hostText = *v;
        std::string login;
        size_t comma = hostText.find(',');
        if (comma != std::string::npos) {
            login = hostText.substr(comma + 1);
            hostText = hostText.substr(0, comma);
        }
        // Stays -1 when no usable port is given, and the port read earlier is then kept.
        std::int64_t port = -1;
        size_t colon = hostText.find(':');
        if (colon != std::string::npos) {
            std::string portText(TrimView(std::string_view(hostText).substr(colon + 1)));
            hostText = std::string(TrimView(std::string_view(hostText).substr(0, colon)));
            std::int64_t p = ParseNumber(portText, -1);
            if (p > 0 && p <= 65535)
                port = p;
            else if (!hostText.empty())
                Error("Build", "Bad port in Host " + *v + " in " + s->GetName());
        }
        if (hostText.empty()) Error("Build", "Bad Host " + *v + " in " + s->GetName());
        st.host = hostText;
        // A server's own "host:port" beats the Config "Port" meant for all servers; only the
        // section's own "Port" (below) overrides it.
        if (port > 0) st.port = port;
        // Assigned even when empty: a server's "Host" without a login clears the one from Config.
        st.login = login;
    }
    if (auto v = Value(s, "Port")) {
        std::int64_t p = ParseNumber(*v, 0);
        if (p > 0 && p <= 65535)
            st.port = p;
        else
            Error("Build", "Bad Port " + *v + " in " + s->GetName());
    }
}

void KNewsSearchFile::ReadConfig(KIniSection* config) {
    // Read first, because the flags in ReadServerKeys are judged by these words. "oui|non,si" adds
    // "oui" and "si" as true words and "non" as a false one; either side of the bar may be
    // missing.
    if (auto v = Value(config, "Booleans")) {
        for (const std::string& pair : SplitFields(*v, ',')) {
            size_t bar = pair.find('|');
            std::string t(TrimView(std::string_view(pair).substr(0, bar)));
            std::string f = bar == std::string::npos
                                ? std::string()
                                : std::string(TrimView(std::string_view(pair).substr(bar + 1)));
            if (!t.empty()) trueWords_.AddText(t.c_str());
            if (!f.empty()) falseWords_.AddText(f.c_str());
        }
    }
    // With a Config section, its absent keys read as their table defaults, not the
    // constructor's starting values.
    maxLines_ = 0;
    maxArticles_ = 0;
    headerPrefix_.SetText("");
    ReadServerKeys(config, false);
    ReplaceList(&reList_, Value(config, "ReList"));
    ReplaceList(&prefixList_, Value(config, "PrefixList"));
    ReplaceList(&postList_, Value(config, "PostList"));
    ReplaceList(&uuList_, Value(config, "UUList"));
}

int KNewsSearchFile::ReadHost(KIniSection* host) {
    // The server's keys go first, because NewsDir is put in front of the paths as they stand after
    // both sections were read, including those inherited from Config.
    ReadServerKeys(host, true);
    if (auto dir = PathValue(host, "NewsDir", "Config"); dir && !dir->empty()) {
        // MasterRC is not in this list, so NewsDir does not apply to it.
        for (auto* p : {&inRC_, &outRC_, &xrefRC_, &readRC_, &killedRC_, &badRC_, &saveRC_})
            if (*p) **p = JoinPath(*dir, **p);
    }
    if (auto auth = Value(host, "Auth")) {
        // Auth adds to a login already found in "Host" instead of replacing it: "me" and "x"
        // become "me;x".
        settings_.login = settings_.login.empty() ? *auth : settings_.login + ";" + *auth;
    }
    if (haveFolderSection_)
        if (auto f = Value(host, "XNewsFolder")) {
            // Only the first field counts here, and only the name is kept; Build looks the folder
            // up once the session exists.
            std::string name = SplitFields(*f, ';')[0];
            if (!name.empty()) settings_.defaultFolder = name;
        }
    return 0;
}

std::unique_ptr<KNewsSearchSession> KNewsSearchFile::MakeSession(const char* name, const char* inRC,
                                                                 const char* letters,
                                                                 std::int64_t realSave) {
    // Both sessions of a server are made here from the same settings. They differ in name list
    // only by inRC, the letters and realSave, which come as arguments so that the save session can
    // have its own.
    const ServerSettings& st = settings_;
    auto clamp32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    auto s = std::make_unique<KNewsSearchSession>(
        name, inRC, GetOutRC(), st.host.c_str(), clamp32(st.port), st.login.c_str(), "",
        GetXRefRC(), GetReadRC(), GetKilledRC(), GetBadRC(), GetMasterRC(),
        st.saveDirBase ? st.saveDirBase->c_str() : nullptr,
        st.mailBoxBase ? st.mailBoxBase->c_str() : nullptr, letters, clamp32(realSave),
        clamp32(st.rangeGap), clamp32(st.maxChunk), clamp32(st.useXOver));
    s->SetMaxLines(maxLines_);
    s->SetMaxArticles(static_cast<std::uint32_t>(maxArticles_));
    s->SetMaxGroups(static_cast<std::uint32_t>(maxGroups_));
    // One byte holds the attempts; out-of-range counts are held at the ends rather than cut.
    s->SetConnectAttempts(
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(st.connectRetryAttempts, 1, 255)));
    KTlsSettings tls;
    tls.setting = st.tls.value_or("");
    // The port takes part in choosing the mode, so the settings must be complete before this is
    // called. An invalid mode is reported below and still handed to the session.
    tls.mode = ParseTlsMode(tls.setting, clamp32(st.port));
    tls.verify = st.tlsVerify != 0;
    tls.caFile = st.tlsCAFile.value_or("");
    if (tls.mode == KTlsMode::kInvalid)
        Error("Build", "Bad TLS " + tls.setting + " (implicit, starttls or off)");
    s->SetTls(tls);
    // Zero means not configured: the setter is not called and the session keeps its own value.
    if (st.keepAlive != 0) s->SetKeepAlive(st.keepAlive);
    if (st.reuseTimeout != 0) s->SetReuseTimeout(st.reuseTimeout);  // also makes it reusable
    // Seconds to milliseconds, held below what the socket's 32-bit wait can carry.
    s->SetTimeout(
        static_cast<std::int32_t>(std::clamp<std::int64_t>(st.timeout, 1, 2000000) * 1000));
    s->SetMaxBodyBytes(st.maxBodyBytes);
    // The storage flag alone is not enough; without a base path the session gets no storage.
    if (st.storage && st.storageBase && !st.storageBase->empty())
        s->SetStorage(st.storageBase->c_str(), st.storageRCLink);
    s->SetSimulateSaves(st.simulateSaves != 0);
    s->SetProgressInterval(std::max<std::int64_t>(st.saveProgressEvery, 0));
    return s;
}

// ---------------------------------------------------------------------------------------------
// Build

std::int64_t KNewsSearchFile::ReadScore(const std::string& text, std::int64_t base, bool* ok) {
    *ok = true;
    // A score is either absolute or, with a leading "x", a multiple of base: with base 100, "250"
    // gives 250, "x3" gives 300 and "x-2" gives -200.
    std::string_view t = TrimView(text);
    bool times = !t.empty() && (t[0] == 'x' || t[0] == 'X');
    if (times) t.remove_prefix(1);
    bool digits = !t.empty() && ((t[0] >= '0' && t[0] <= '9') ||
                                 (t[0] == '-' && t.size() > 1 && t[1] >= '0' && t[1] <= '9'));
    // Without a digit after the optional sign, as in "x" or "high", the returned number means
    // nothing; callers have to look at ok before they use it.
    if (!digits) *ok = false;
    std::int64_t n = ParseNumber(t, 0);
    return times ? SatMul(n, base) : n;
}

int KNewsSearchFile::Build(const char* serverName, int writeScoreFile, int buildSearches,
                           int loadTokens, int loadFolders) {
    settings_ = ServerSettings();
    problems_.clear();
    warnings_.clear();
    warnedHeaders_.clear();
    Progress(0, SectionCount());
    serverName_.SetText(serverName ? serverName : "");
    // The sessions go before LoadFolders empties the folder list, since they hold pointers into
    // it.
    saveSession_.reset();
    session_.reset();
    haveFolderSection_ = GetSection("XNewsFolders", 0) != nullptr;

    // The order matters: folder entries and Config values contain tokens, and the server's section
    // has to be read after Config to override it.
    if (loadTokens) LoadTokens();
    if (loadFolders) LoadFolders();
    if (KIniSection* config = GetSection("Config", 0)) ReadConfig(config);

    const std::string server = serverName_.Str();
    // An empty server name skips this step, and the session is then built from Config alone.
    if (!server.empty()) {
        KIniSection* host = GetHostSection(server.c_str());
        if (!host) {
            // The progress is closed on this path too. The caller gets 1 and there is no session,
            // because the old ones were dropped above.
            Progress(2, 0);
            return 1;
        }
        ReadHost(host);
    }

    session_ =
        MakeSession(server.c_str(), GetInRC(), settings_.markXRef.c_str(), settings_.realSave);
    if (settings_.defaultFolder)
        if (KXNewsFolderEntry* f = FindFolder(settings_.defaultFolder->c_str()))
            session_->SetDefaultFolder(f, 3);
    // A second session exists only when SaveRC names a file. It reads that file as its newsrc, and
    // its letters and realSave are fixed instead of taken from the settings.
    if (saveRC_ && !saveRC_->empty()) {
        saveSession_ = MakeSession(server.c_str(), saveRC_->c_str(), "SMRK", 1);
        if (settings_.defaultFolder)
            if (KXNewsFolderEntry* f = FindFolder(settings_.defaultFolder->c_str()))
                saveSession_->SetDefaultFolder(f, 3);
    }

    KIniSection* config = GetSection("Config", 0);
    settings_.beeps = GetNumber(config, "Beeps", "1");
    settings_.score = GetNumber(config, "Score", "1");
    settings_.scoreDebug = GetNumber(config, "ScoreDebug", "0");
    settings_.scoreSeparate = GetNumber(config, "ScoreSeparate", "0");
    if (!config) {
        settings_.beeps = 1;
        settings_.score = 1;
    }
    // The index holds bare pointers to searches owned by the session, so it is emptied before the
    // walk and again after it, and none can outlast a later Build.
    searchByName_.clear();
    if (buildSearches) {
        std::int64_t n = SectionCount();
        for (std::int64_t i = 0; i < n; ++i) {
            Progress(1, i);
            KIniSection* s = GetSectionAt(i);
            if (!s) continue;
            const char* name = s->GetName();
            // The first letter alone marks a search section, in either case. Names such as
            // "Config", "Tokens" and "Host-..." begin with other letters and are passed over.
            if (name[0] == 'S' || name[0] == 's') BuildSection(s);
        }
    }
    searchByName_.clear();

    // Comes after the walk, when the session already has its searches, and before the save session
    // gets its own.
    if (writeScoreFile) WriteScoreFile(this);

    if (saveSession_) {
        // The save session gets this one search, which takes what it can: the expression "." on
        // the Date header asks for no more than one character there.
        auto save = std::make_unique<KNewsSearch>("saverc", 0, "", "", headerPrefix_.Str().c_str());
        save->SetMailBoxBase(session_->GetMailBoxBase());
        save->SetMailBox(JoinPath(server, "saverc").c_str());
        // The selector is a substring, so it covers the groups with a dot in their names.
        save->AddGroups(".");
        save->AddPattern(std::make_unique<KNewsSearchPattern>(".", "Date", "SaveDate",
                                                              sigMark_.Str().c_str(), 1, 0));
        saveSession_->Searches()->Add(std::move(save));
    }
    Progress(2, 0);
    return 0;
}

void KNewsSearchFile::BuildArchive(KIniSection* section, std::int64_t sectionScore) {
    // Makes one search per group entry, each with the same catch-all pattern on the From header,
    // so that every group is saved to a place of its own.
    auto saveDir = PathValue(section, "SaveDir");
    auto mailBox = PathValue(section, "MailBox");
    KNewsSearch* last = nullptr;
    for (std::int64_t i = 0; i < section->EntryCount(); ++i) {
        KIniEntry* e = section->GetEntryAt(i);
        if (!e || (e->GetName()[0] != 'G' && e->GetName()[0] != 'g')) continue;
        std::vector<std::string> f = SplitFields(Expand(e->Value()), ';');
        // The group is the first field of the value or, when that is empty, the rest of the key
        // after its first letter, so a bare "Gcomp.lang.c" is enough.
        std::string group = Field(f, 0).empty() ? Expand(e->GetName() + 1) : Field(f, 0);
        if (group.empty()) continue;
        std::string name = group;
        // The hierarchy becomes a path: "comp.lang.c" is named "comp\lang\c", and below the
        // mailbox "arch" JoinPath makes it "arch/comp/lang/c".
        std::replace(name.begin(), name.end(), '.', '\\');
        auto search =
            std::make_unique<KNewsSearch>(name.c_str(), 0, "", "", headerPrefix_.Str().c_str());
        if (saveDir) {
            search->SetSaveDir(saveDir->c_str());
            search->SetSaveDirBase(session_->GetSaveDirBase());
        }
        if (mailBox) {
            search->SetMailBox(JoinPath(*mailBox, name).c_str());
            search->SetMailBoxBase(session_->GetMailBoxBase());
        }
        search->GroupNames()->AddText(group.c_str());
        if (KXNewsFolderEntry* folder = FindFolder(Field(f, 1).c_str())) {
            // Only an absent third field takes the folder's type; a word that ParseSaveType does
            // not know gives 0.
            int type = Field(f, 2).empty() ? folder->SaveType()
                                           : KNewsSearch::ParseSaveType(Field(f, 2).c_str());
            search->SetFolder(folder, type);
        }
        search->AddPattern(std::make_unique<KNewsSearchPattern>(
            ".", "From", "ArchiveFrom", sigMark_.Str().c_str(), 1,
            std::clamp<std::int64_t>(sectionScore, INT32_MIN, INT32_MAX)));
        // The raw pointer is taken before the move; the search itself stays where it is and only
        // its owner changes.
        last = search.get();
        AddSearch(std::move(search));
    }
    // The storage settings go to the search of the last group entry alone. A section without a
    // usable group entry has no search to carry them.
    if (last) {
        int storage = SectionStorage(section);
        last->SetStorage(storage);
        if (storage) {
            last->SetStorageGroup(GetValue(section, "StorageGroup", ""));
            if (const char* v = GetValue(section, "StorageServer")) last->SetStorageServer(v);
        }
    }
}

namespace {

// Headers that news articles carry, in the overview or their head; any "X-" header counts too.
bool IsCommonHeader(const std::string& name) {
    static const char* const kHeaders[] = {"From",
                                           "Subject",
                                           "Date",
                                           "Message-ID",
                                           "References",
                                           "Bytes",
                                           "Lines",
                                           "Xref",
                                           "Newsgroups",
                                           "Path",
                                           "Organization",
                                           "Reply-To",
                                           "Followup-To",
                                           "Sender",
                                           "To",
                                           "Cc",
                                           "Keywords",
                                           "Summary",
                                           "Distribution",
                                           "Expires",
                                           "Approved",
                                           "Supersedes",
                                           "Control",
                                           "In-Reply-To",
                                           "Content-Type",
                                           "Content-Transfer-Encoding",
                                           "MIME-Version",
                                           "User-Agent",
                                           "Injection-Info",
                                           "Injection-Date",
                                           "NNTP-Posting-Host",
                                           "NNTP-Posting-Date",
                                           "Archive",
                                           "Cancel-Lock",
                                           "Cancel-Key",
                                           "Face",
                                           "Mail-Copies-To",
                                           "Comments",
                                           "Content-Disposition",
                                           "Complaints-To",
                                           "Article-Names"};
    // The length test keeps a bare "X-" from counting as a header.
    if (name.size() > 2 && (name[0] == 'X' || name[0] == 'x') && name[1] == '-') return true;
    for (const char* h : kHeaders)
        if (EqualsNoCase(name, h)) return true;
    return false;
}

}  // namespace

void KNewsSearchFile::BuildSection(KIniSection* section) {
    const std::string sectionName = section->GetName();
    // The search is named after the section without its leading S; the check for a kill search
    // further down looks at this shortened name.
    const std::string N = sectionName.substr(1);
    const std::int64_t configScore = settings_.score;
    // Scores build up in three levels: the Config score is the base for the section's, and the
    // section's is the base for each pattern's. With Config at 10, a section "x5" gives 50, and a
    // pattern "x2" in it gives 100.
    std::int64_t sectionScore = configScore;
    if (auto v = Value(section, "Score")) {
        bool ok = true;
        std::int64_t s = ReadScore(*v, configScore, &ok);
        if (ok)
            sectionScore = static_cast<std::int32_t>(s);  // an absolute score is kept in 32 bits
        else
            Error("Build", "Bad Score " + *v + " in " + sectionName);
    }
    // The archive form has its own entry layout and returns here; its P, N and K entries are not
    // looked at.
    if (StartsNoCase(sectionName, "Sarchive")) {
        BuildArchive(section, sectionScore);
        return;
    }

    std::int64_t beeps = GetNumber(section, "Beeps", std::to_string(settings_.beeps).c_str());
    // An entry that is present but empty switches the mark off for this search; only an absent one
    // falls back to the general mark.
    std::string mark = Value(section, "Mark").value_or(mark_.Str());
    std::string postMark = Value(section, "PostMark").value_or(postMark_.Str());
    std::string qlmMark = Value(section, "QlmMark").value_or(headerPrefix_.Str());
    auto search = std::make_unique<KNewsSearch>(
        // -1 asks for a message box per match instead of beeps.
        N.c_str(), static_cast<std::int32_t>(std::clamp<std::int64_t>(beeps, -1, INT32_MAX)),
        mark.c_str(), postMark.c_str(), qlmMark.c_str());
    auto saveDir = PathValue(section, "SaveDir");
    auto mailBox = PathValue(section, "MailBox");
    if (saveDir) {
        search->SetSaveDir(saveDir->c_str());
        search->SetSaveDirBase(session_->GetSaveDirBase());
    }
    if (mailBox) {
        search->SetMailBox(mailBox->c_str());
        search->SetMailBoxBase(session_->GetMailBoxBase());
    }
    if (haveFolderSection_)
        if (auto v = Value(section, "XNewsFolder")) {
            std::vector<std::string> f = SplitFields(*v, ';');
            if (KXNewsFolderEntry* folder = FindFolder(f[0].c_str())) {
                int type = KNewsSearch::ParseSaveType(Field(f, 1).c_str());
                // Type 0 also stands for an absent or unknown word, so in each of these cases the
                // folder's own type is used.
                search->SetFolder(folder, type ? type : folder->SaveType());
            }
        }

    // The group entries first: searches of their own made for single patterns get them all.
    std::vector<std::string> groups;
    const std::int64_t count = section->EntryCount();
    for (std::int64_t i = 0; i < count; ++i) {
        KIniEntry* e = section->GetEntryAt(i);
        if (!e || (e->GetName()[0] != 'G' && e->GetName()[0] != 'g')) continue;
        std::string v = Expand(e->Value());
        // An entry without a value carries the selector in its key: "Gcomp.lang" stands for
        // "comp.lang".
        groups.push_back(v.empty() ? Expand(e->GetName() + 1) : v);
    }
    for (const std::string& g : groups) search->AddGroups(g.c_str());

    for (std::int64_t i = 0; i < count; ++i) {
        KIniEntry* e = section->GetEntryAt(i);
        if (!e) continue;
        const char* key = e->GetName();
        // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, so "p1" and "P1" are
        // treated alike.
        char letter = static_cast<char>(key[0] & ~0x20);  // upper case
        if (letter != 'P' && letter != 'N' && letter != 'K') continue;
        if (EqualsNoCase(key, "PostMark")) continue;  // the search's own setting, no pattern
        // Counts every entry of the section, not just the patterns, so adding a group entry above
        // a pattern raises that pattern's default score by one.
        const std::int64_t position = i + 1;
        std::vector<std::string> f = SplitFields(Expand(e->Value()), ';');
        // As with groups, an entry without an expression uses the rest of its key, so "Plinux"
        // looks for "linux".
        std::string expression = Field(f, 0).empty() ? Expand(key + 1) : Field(f, 0);
        std::string header = Field(f, 1).empty() ? "Subject" : Field(f, 1);
        std::string subdir = Field(f, 2);
        std::string scoreText = Field(f, 3);
        std::string folderName = Field(f, 4);
        if (expression.empty()) {
            Error("Build", std::string("Empty pattern ") + key + " in " + sectionName);
            continue;
        }
        // Any name other than the letter codes is the header of that name (To and Cc are real
        // headers); a lone letter that is no code is most likely a slip, so it is traced.
        if (header.size() == 1 &&
            KNewsSearchPattern::ClassifyHeader(header.c_str()) == KNewsSearchPattern::Where::Named)
            Error("Build", "Unknown header letter " + header + " of " + key + " in " + sectionName +
                               ", taken as the header " + header);
        // A misspelt header ("Subjet") would fetch every article's head and match nothing; it
        // is said once, though the run goes on (a server's own headers are allowed).
        if (KNewsSearchPattern::ClassifyHeader(header.c_str()) ==
                KNewsSearchPattern::Where::Named &&
            !IsCommonHeader(header) && warnedHeaders_.insert(ToLower(header)).second)
            warnings_.push_back("[" + sectionName + "] " + key + ": the header " + header +
                                " is not one that articles usually carry (misspelt?); each "
                                "article's head is fetched to look for it");
        // The default score: in a section with score 100, a pattern standing as the third entry
        // gets 103. A score of its own replaces it, position included, and a bad one leaves it in
        // force.
        std::int64_t score = SatAdd(sectionScore, position);
        if (!scoreText.empty()) {
            bool ok = true;
            std::int64_t s = ReadScore(scoreText, sectionScore, &ok);
            if (ok)
                score = s;
            else
                Error("Build", "Bad Score " + scoreText + " of " + key + " in " + sectionName);
        }
        // The expression is compiled here just to see whether it can be; the object is thrown away
        // at once.
        if (KPatternProgram(expression, nullptr, false).GetKind() == KPatternProgram::Kind::Bad) {
            Error("Build", "Bad Expression " + expression + " of " + key + " in " + sectionName);
            // A search without one of its patterns would mark as searched what it never looked
            // for: the run is refused while the file has such a problem.
            const char* fault = KRegExp::CompileFault(ToLower(expression));
            problems_.push_back("[" + sectionName + "] " + key + "=" + e->Value() +
                                ": the expression " + expression + " does not compile: " +
                                (fault ? fault : "it is not a valid expression"));
            continue;  // it could never match
        }
        // The pattern's name is the key without its letter. P makes it positive, N and K negative.
        auto pattern = std::make_unique<KNewsSearchPattern>(
            expression.c_str(), header.c_str(), key + 1, sigMark_.Str().c_str(), letter == 'P',
            std::clamp<std::int64_t>(score, INT32_MIN, UINT32_MAX));

        if (subdir.empty() && folderName.empty()) {
            search->AddPattern(std::move(pattern));
            continue;
        }
        // A pattern with a subdir or a folder has a search of its own.
        std::string ownName = N;
        // Patterns with the same subdir arrive at the same name and so share one search. In
        // section "Sfoo" with SaveDir "pics", subdir "a" gives "foopics\a"; with a folder only,
        // the entry "P1" gives "foo1".
        if (saveDir && !subdir.empty())
            ownName += *saveDir + "\\" + subdir;
        else if (mailBox && !subdir.empty())
            ownName += *mailBox + "\\" + subdir;
        else
            ownName += key + 1;
        auto byName = searchByName_.find(ToLower(ownName));
        KNewsSearch* own = byName == searchByName_.end() ? nullptr : byName->second;
        // The places, groups and folder are set only when the search is made; a later pattern that
        // joins it adds itself and changes none of them.
        if (!own) {
            auto made = std::make_unique<KNewsSearch>(
                ownName.c_str(),
                static_cast<std::int32_t>(std::clamp<std::int64_t>(beeps, 0, INT32_MAX)),
                mark.c_str(), postMark.c_str(), qlmMark.c_str());
            if (saveDir) {
                // The joined path is a temporary that lives until the end of this statement, so
                // its text is valid for the call but must not be kept.
                made->SetSaveDir(subdir.empty() ? "" : JoinPath(*saveDir, subdir).c_str());
                made->SetSaveDirBase(session_->GetSaveDirBase());
            }
            if (mailBox) {
                made->SetMailBox(subdir.empty() ? "" : JoinPath(*mailBox, subdir).c_str());
                made->SetMailBoxBase(session_->GetMailBoxBase());
            }
            for (const std::string& g : groups) made->AddGroups(g.c_str());
            // Without a folder name the section's folder is taken over. A name that FindFolder
            // does not know leaves this search without a folder instead.
            KXNewsFolderEntry* folder =
                folderName.empty() ? search->GetFolder() : FindFolder(folderName.c_str());
            if (folder) made->SetFolder(folder, folder->SaveType());
            own = made.get();
            AddSearch(std::move(made));
        }
        own->AddPattern(std::move(pattern));
    }

    int storage = SectionStorage(section);
    search->SetStorage(storage);
    if (storage) {
        // An absent StorageGroup is stored as empty text, for which GetStorageGroup answers the
        // search's name.
        search->SetStorageGroup(GetValue(section, "StorageGroup", ""));
        if (const char* v = GetValue(section, "StorageServer")) search->SetStorageServer(v);
    }

    if (StartsNoCase(N, "Kill")) {
        // The first kill search goes to the session's own slot and not into its list. Searches
        // split off for patterns with a subdir or folder were added to the list before this point.
        if (!session_->GetKillSearch()) session_->SetKillSearch(std::move(search));
        return;  // a later kill search is not used
    }
    // The section's search is added even when all its patterns went to searches of their own; it
    // comes after those in the list.
    AddSearch(std::move(search));
}

int KNewsSearchFile::SectionStorage(KIniSection* section) {
    // Absent: the server's flag. Present: on for "1" (and the other true words, as everywhere in
    // the file); any other value is off, not the server's flag.
    auto v = Value(section, "Storage");
    if (!v) return static_cast<int>(settings_.storage);
    return IsTrue(*v) ? 1 : 0;
}

// The pointer for the index has to be read before the move, which leaves the argument null.
void KNewsSearchFile::AddSearch(std::unique_ptr<KNewsSearch> search) {
    // The first search of a name is the one a later lookup finds, as in the list itself.
    searchByName_.emplace(ToLower(search->GetName()), search.get());
    session_->Searches()->Add(std::move(search));
}
