// KNewsSearchFilter: the filtering proxy's side of one newsreader connection. It is the client's
// own copy of the search file: the newsreader names the upstream server in AUTHINFO USER
// host[:user], the filter builds that server's profile (its searches included), connects and logs
// in upstream, and then relays the newsreader's commands, adding "X-Qlm-Filter" header lines for
// the searches that match an article, re-trying missing articles in other groups, counting misses
// against a limit and locking servers that report a data limit or fail to connect.
//
// Layers: lines are read raw (dot-stuffed as on the wire) with the sockets' line reader, the
// newsreader's lines are parsed by proxy/KProxyCommand.h (no socket there), and the command logic
// below puts them together. Replies to the newsreader are collected and written in blocks, so a
// relayed article costs a few writes, not one per line.
//
// Ownership: the filter owns the client connection (attached to the accepted descriptor), its
// current group and article, its active-search list, and with "SuperHost" its upstream sessions
// and routes. `upstream` points at the session of the built profile or at one of `sessions`.
//
// Threads: one filter per client thread; nothing of it is shared. Reports go to the application
// interface given at construction, which must be safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/KCB.h"
#include "foundation/KList.h"
#include "foundation/KNamedString.h"
#include "search/KNewsSearchFile.h"
#include "search/KNewsSearchSession.h"

class KNewsRC;
class KNewsSearchList;
class KNewsSearchSession;
class KNntpArticle;
class KNntpGroup;
class KNntpSession;
class KQuelmAppIF;

class KNewsSearchSessionList : public KDTmplList<KNewsSearchSession> {
  public:
    explicit KNewsSearchSessionList(const char* name = nullptr)
        : KDTmplList<KNewsSearchSession>(name, "KNewsSearchSessionList") {
        SetOwnsElements(1);
    }
};

class KTimer;

class KNewsSearchFilter : public KNewsSearchFile {
  public:
    static constexpr const char* kGreeting = "Welcome to KNewsSearchFilter";

    // path: the search file, loaded now. app: where reports and status lines go (thread-safe).
    KNewsSearchFilter(const char* path, KQuelmAppIF* app);
    ~KNewsSearchFilter() override;

    // Serves the newsreader on the accepted descriptor (the filter owns it from now on) until
    // it leaves. The status of the command loop (0 after QUIT).
    int Start(int handle);
    // Asks a filter running on another thread to end soon (shutdown of the program).
    void Abort();

    // Build for the server; with "SuperHost" also the routes and the session table.
    int Build(const char* serverName, int writeScoreFile, int buildSearches);
    std::int64_t FindRoute(const char* group);
    KNewsSearchSession* FindSession(const char* host);
    KNewsSearchSession* CreateSession(const char* host);
    void SetupSession(std::unique_ptr<KNewsSearchSession> session);
    void CreateAllSessions();
    KNewsSearchSession* SessionForGroup(const char* group);
    int Report(const std::string& text);

    // The command loop and its handlers (status: 0 goes on, anything else ends the connection).
    int Passthru();
    int Auth(std::string_view line);
    int Reauth(std::string_view line);
    int SingleLine(const std::string& word);
    int MultiLine(const std::string& word);

    bool Authenticated() const { return authenticated_; }
    KNntpSession* Upstream() const { return upstream_; }
    // The routes in the order they are tried: key name, and server ";" pattern list.
    const std::vector<std::pair<std::string, std::string>>& Routes() const { return routes_; }
    KNewsSearchSessionList* Sessions() { return sessions_.get(); }
    std::int64_t MissLimit() const { return missLimit_; }
    // The groups sent by the last LIST of the groups (in memory), or null before the first.
    KNewsRC* ListNewsrc() const { return listNewsrc_.get(); }

  private:
    // Raw line reading (no dot handling): 0 with *line set, else the socket status.
    int ReadClientLine(std::string_view* line, std::size_t capacity, bool* cut);
    int ReadUpstreamLine(std::string_view* line);
    // Output towards the newsreader, collected and flushed in blocks.
    void Out(std::string_view line);
    void OutReply(int code, std::string_view message);
    int Flush();
    // The relayed reply: the upstream's code and current line.
    int RelayReply();
    int SendUpstream(std::string_view line);

    int Quit(const std::string& word);
    int Post(const std::string& word);
    int Stat();
    int Group();
    int GenericSingle(const std::string& word);
    int GenericMulti(const std::string& word);
    int Capabilities();
    int MultiLineResponse(bool last, bool dedupe);
    int RelayRaw(bool last, std::int64_t* lines, std::int64_t* bytes);
    int PropagateSingle(const std::string& line, int expected);
    int PropagateMulti(const std::string& line, int expected);
    // wildmat: only the groups it matches (LIST ACTIVE's argument); empty: all.
    void SimulatedList(KNewsSearchSession* session, bool routed,
                       const std::string& wildmat = std::string());
    // A fresh listNewsrc for the next LIST of the groups.
    void NewListNewsrc();
    // Whether a group goes into the LIST being sent: true the first time (the group is then
    // added to listNewsrc), false when it was sent already or no newsrc can hold its name.
    // Without a listNewsrc every group goes.
    bool ListOnce(const std::string& group);
    int XOver();
    int XPat();
    int ListGroup();
    int Head();
    int Body();
    int Article(const std::string& command, int depth);
    int SetGroup(const char* group);
    int SetArticle(std::string_view id);
    int HeaderFilterLines();
    int BodyFilterLines(std::vector<std::string>* values, std::int64_t lines);
    void AddFilterHeader(const std::string& value);
    // "Article name: value" for every HeaderFilter entry naming the header (once: at most one).
    void ReportHeader(std::string_view name, std::string_view value, bool once);
    // After a relayed reply: whether the upstream ended the conversation (socket failure, 400).
    int UpstreamEnded(int code);
    int Lock(int minutes, const char* reason);
    // A tick of the client timer (once a second while the newsreader is logged in): counts the
    // idle seconds down and drops a newsreader that stayed idle past "ClientTimeout".
    void ClientTick();
    // The count of a missing article against "MaxNoArticles": 0, or 430 once the count is used
    // up (the server is then locked and the connection ends).
    int CountMiss();

    // A simulated upstream (a "Simulate..." server) exchanges nothing with any server: every
    // command is answered here from the session's own simulation (its GROUP reply, its
    // overview articles and bodies), in the shape the protocol gives the command's reply, or
    // with an error code where the simulation has nothing to give.
    int Simulated(const std::string& word);
    // The current group's simulated group object, made for the current group and upstream when
    // they changed; null without a current group.
    KNntpGroup* SimGroup();
    // The article a command names (none: the current article; a number; a simulated message
    // id). 0 with *number set, or the error code already sent to the newsreader.
    int SimTarget(std::string_view argument, bool setCurrent, std::int64_t* number, bool* byId);
    int SimArticle(const std::string& word);
    int SimStep(const std::string& word);
    int SimOverview();
    int SimHeaders(const std::string& word);
    int SimListGroup();
    int SimList();
    // GROUP through a simulated upstream: the session's own reply, with the group's name.
    int SimGroupCommand(const std::string& group);
    // The article's Message-ID as the wire carries it (in angle brackets).
    static std::string SimMessageId(KNntpArticle* article);

    // The client timer's target: passes its ticks on to the filter.
    class ClientTimerCB : public KCB {
      public:
        explicit ClientTimerCB(KNewsSearchFilter* filter)
            : KCB("KNewsSearchFilter"), filter_(filter) {}
        int Event(KCBArg, KCBArg, KCBArg, KCBArg, KCBArg) override {
            filter_->ClientTick();
            return 0;
        }

      private:
        KNewsSearchFilter* filter_;
    };

    // With "ServerTraceServer": the upstream sessions' report target. Their commands and
    // replies become status lines; a login's password line never does (not even masked).
    class ServerTraceCB : public KCB {
      public:
        explicit ServerTraceCB(KNewsSearchFilter* filter)
            : KCB("KNewsSearchFilter::ServerTrace"), filter_(filter) {}
        int Event2(KCBArg text, KCBArg, KCBArg, KCBArg, KCBArg) override;

      private:
        KNewsSearchFilter* filter_;
    };
    // Attaches the trace to a session when "ServerTraceServer" is present.
    void TraceSession(KNntpSession* session);
    // A progress line about the upstream conversation (one per article): shown only where the
    // upstream is traced, so that a downloader's thousands of articles do not fill the screen.
    void ReportUpstream(const std::string& text);

    ClientTimerCB clientTimerCB_{this};
    ServerTraceCB serverTraceCB_{this};
    KQuelmAppIF* app_;
    std::int64_t serverLookup_ = 13;
    std::int64_t clientTimeout_ = 0;
    std::int64_t clientCountdown_ = 0;  // idle seconds left; reset by every command
    // Ticks every 1000 ms on the client thread (during its waits) once the newsreader is logged
    // in; present when "ClientTimeout" is not 0.
    std::unique_ptr<KTimer> clientTimer_;
    bool waitingForCommand_ = false;  // the idle seconds count only while waiting for a command
    bool timedOut_ = false;
    std::int64_t serverTimeoutMs_ = 300000;
    bool traceClient_ = false;
    bool traceServer_ = false;
    std::unique_ptr<KNntpSession> client_;
    KNntpSession* upstream_ = nullptr;
    std::unique_ptr<KNewsSearchSession> ownSession_;  // the built profile's session
    bool authenticated_ = false;
    // The simulated upstream's current group and article number (0: none). Declared before
    // currentArticle_, whose simulated article refers to it.
    std::unique_ptr<KNntpGroup> simGroup_;
    std::int64_t simCurrent_ = 0;
    std::unique_ptr<KNntpArticle> currentArticle_;
    std::unique_ptr<std::string> currentGroup_;
    std::string currentGroupName_;
    std::vector<std::string> articleGroups_;
    bool haveArticleGroups_ = false;
    std::vector<std::string> headerFilter_;
    std::unique_ptr<KNewsSearchList> activeSearches_;
    bool needsBody_ = false;
    bool filterXpat_ = false;
    std::int64_t maxMisses_ = -1;
    std::int64_t missLimit_ = -1;
    std::int64_t missLockMinutes_ = 5;
    bool superHost_ = false;
    std::unique_ptr<KNewsSearchSessionList> sessions_;
    std::vector<std::pair<std::string, std::string>> routes_;
    bool hideNoMatches_ = false;
    // The groups already sent during one LIST of the groups: a newsrc held in memory (no
    // path, never saved), made anew for every such LIST, each group added unsubscribed.
    std::unique_ptr<KNewsRC> listNewsrc_;
    std::string acceptedWho_;       // host ":" user of the accepted login
    std::string acceptedPassword_;  // its password, wiped when the filter goes
    std::string lockServer_;  // the server the last Auth built (locks go there)
    std::string commandLine_;  // the newsreader's current line
    std::string out_;
    bool holdReply_ = false;  // ARTICLE, HEAD: out_ waits for the reply's end or its body
    std::unique_ptr<char[]> lineBuffer_;
    std::unique_ptr<char[]> relayChunk_;  // RelayRaw's receive buffer
    std::atomic<bool> abort_{false};
    std::atomic<int> clientFd_{-1};
};
