/*
 * Keeps a per-server record of news runs, and a time lock, as semicolon-separated values in that
 * server's settings section. Each time value starts with a sortable stamp, which code compares,
 * followed by a readable form for people. KNewsSearchFile::Run searches through a session and then
 * hands it to WriteRunRecord, while LockServer and GetTimeLock find the host section and leave the
 * work to WriteTimeLock and ReadTimeLock. Times come from RunClockNow, so one replaceable clock
 * governs both writing a lock and judging whether it has expired.
 */
#include "search/KRunStats.h"

#include <cstring>
#include <vector>

#include "foundation/KIniFile.h"
#include "foundation/KQuelmAppIF.h"
#include "foundation/KString.h"
#include "nntp/KNntpSession.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

namespace {

KRunClock g_clock = nullptr;

std::string Stamp(const KSystemTime& t) {
    return StampText(&t, 1, 0, 1);
}

std::string Readable(const std::string& stamp) {
    return FormatStamp(stamp.c_str(), 1, 0, 1, 0);
}

// The result has one more field than the text has semicolons, so it is never empty: "a;b;" gives
// "a", "b" and "", and an empty text gives one empty field. ReadTimeLock relies on this when it
// takes the first field unchecked.
std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(';', start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

void Write(KIniSection* section, const char* key, const std::string& value) {
    if (KIniEntry* e = section->GetEntry(key, 1)) e->Set(value.c_str(), 1);
}

// The same, held for one write of several keys (KIniSection::WriteEntries).
void Write(KIniSection* section, const char* key, const std::string& value,
           std::vector<KIniEntry*>* batch) {
    if (KIniEntry* e = section->GetEntry(key, 1)) {
        e->Set(value.c_str(), 0);
        batch->push_back(e);
    }
}

}  // namespace

KRunClock SetRunClock(KRunClock clock) {
    KRunClock old = g_clock;
    g_clock = clock;
    return old;
}

KSystemTime RunClockNow() {
    return g_clock ? g_clock() : platform::GetLocalTime();
}

std::string StatsText(KNntpSession* s) {
    using S = KNntpSession;
    // Without a session each count reads 0, giving "Rcvd: h0, b0, o0;Sent: h0, b0, o0".
    auto n = [&](int dir, int kind) { return std::to_string(s ? s->GetCount(dir, kind) : 0); };
    return "Rcvd: h" + n(S::kReceived, S::kHeaders) + ", b" + n(S::kReceived, S::kBodies) + ", o" +
           n(S::kReceived, S::kControl) + ";Sent: h" + n(S::kSent, S::kHeaders) + ", b" +
           n(S::kSent, S::kBodies) + ", o" + n(S::kSent, S::kControl);
}

void WriteRunRecord(KIniSection* section, KNntpSession* session, bool quit) {
    if (!section) return;
    std::string stamp = Stamp(RunClockNow());
    // The clock is read once, so Welcome and Quit of one run carry the same time.
    std::string when = stamp + ";" + Readable(stamp) + ";";
    // The record's keys reach the file together, in one rewrite of it.
    std::vector<KIniEntry*> record;
    // The greeting is the server's text: kept escaped, so that the settings file holds no
    // control characters (a reader's terminal would obey them).
    Write(section, "Welcome", when + (session ? EscapeControls(session->Welcome()) : std::string()),
          &record);
    // After a run that did not end well the key is left alone, so it still shows the last good
    // run.
    if (quit && session)
        Write(section, "Quit", when + EscapeControls(session->ReplyText()), &record);
    Write(section, "Stats", StatsText(session), &record);
    section->WriteEntries(record);
}

int WriteTimeLock(KIniSection* section, int minutes, const char* reason, std::string* readableEnd) {
    if (!section) return 0;
    // The lock lasts the minutes the user set, however many: a 300-minute lock is not cut to a
    // byte's 44. A negative count locks for no time.
    const std::int64_t m = minutes > 0 ? minutes : 0;
    // The product is formed in 64 bits, so a large minute count cannot overflow an int; 300
    // minutes become 18000 seconds.
    std::string end = StampAddSeconds(Stamp(RunClockNow()).c_str(), m * 60);
    std::string readable = Readable(end);
    Write(section, "TimeLock", end + ";" + readable + ";" + (reason ? reason : ""));
    if (readableEnd) *readableEnd = readable;
    return 0;
}

// Reading also tidies up: a lock whose end equals the present time is already over and is deleted.
// The two outputs are set only when 1 is returned, so callers must not read them after a 0.
int ReadTimeLock(KIniSection* section, std::string* until, std::string* reason) {
    if (!section) return 0;
    KIniEntry* e = section->GetEntry("TimeLock", 1);
    if (!e) return 0;
    std::string value = e->Value();
    std::string now = Stamp(RunClockNow());
    std::vector<std::string> f = Fields(value);
    // A stamp that cannot be read counts as due, so a damaged entry never locks for good.
    if (value.empty() || CompareStamps(f[0].c_str(), now.c_str()) != 1) {
        e->Delete();
        return 0;
    }
    if (until) *until = f.size() > 1 ? f[1] : "";
    if (reason) *reason = f.size() > 2 ? f[2] : "";
    return 1;
}

// ---- KNewsSearchFile -------------------------------------------------------------------------

int KNewsSearchFile::Run(KNewsSearchSession* session) {
    if (!session) session = GetSession();
    if (!session) return 1;
    // The session points at this search file only during the search; the previous one is put back
    // before the record is written.
    KNewsSearchFile* previous = session->SetSearchFile(this);
    int result =
        session->Search(maxLines_, static_cast<std::uint32_t>(maxArticles_), maxArtsPerThread_,
                        maxGroups_, mostRecentFirst_, ReList(), PostList(), UUList(), nullptr);
    session->SetSearchFile(previous);
    // A failed search is recorded too, but without its Quit reply; the caller gets the search's
    // result either way.
    if (KIniSection* host = GetHostSection(GetServerName()))
        WriteRunRecord(host, session, result == 0 && session->GetStatus() == 0);
    return result;
}

// Ownership passes to the caller, and this object no longer holds the session.
std::unique_ptr<KNewsSearchSession> KNewsSearchFile::TakeSession() { return std::move(session_); }

int KNewsSearchFile::LockServer(int minutes, const char* reason, const char* serverName) {
    const char* server = serverName ? serverName : GetServerName();
    KIniSection* host = GetHostSection(server);
    if (!host) return 0;
    std::string until;
    WriteTimeLock(host, minutes, reason, &until);
    std::string text =
        std::string("Locking ") + server + " until " + until + " " + (reason ? reason : "");
    if (KQuelmAppIF* app = App()) app->AddStatusLine(text.c_str());
    return 0;
}

// A 0 means either no host section or no lasting lock.
int KNewsSearchFile::GetTimeLock(std::string* until, std::string* reason, const char* serverName) {
    KIniSection* host = GetHostSection(serverName ? serverName : GetServerName());
    return host ? ReadTimeLock(host, until, reason) : 0;
}
