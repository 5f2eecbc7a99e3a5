// The filter's answers for a simulated upstream (a server whose name begins with "Simulate"):
// such a session sends nothing and reads nothing, so a command relayed to it would get no reply
// (or a stale one), and a newsreader would wait for ever or read a reply of the wrong shape.
// Each command is answered here instead, from what the session simulates for a search run: its
// GROUP reply (articles 1 to 99999), the overview simulation of its groups (From, Date, Subject,
// Lines, Message-ID; about one number in 99 missing from a range) and its article bodies. A
// command the simulation has nothing for gets the protocol's error code for it.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KQuelmAppIF.h"
#include "foundation/KString.h"
#include "newsrc/KNewsRC.h"
#include "nntp/KNntpArticle.h"
#include "nntp/KNntpGroup.h"
#include "nntp/KNntpSession.h"
#include "proxy/KNewsSearchFilter.h"
#include "proxy/KProxyCommand.h"

namespace {

// Articles made per overview step: what one step holds in memory, not a limit of the range.
constexpr std::int64_t kOverviewChunk = 1000;
constexpr const char* kSimulatedId = "RandID";

// The article number of a message id that the simulation made ("<RandID123>"), or -1.
std::int64_t SimulatedNumber(std::string_view id) {
    const std::string_view prefix = kSimulatedId;
    if (id.size() < prefix.size() + 3 || id.front() != '<' || id.back() != '>') return -1;
    id = id.substr(1, id.size() - 2);
    if (id.substr(0, prefix.size()) != prefix) return -1;
    std::int64_t n = 0;
    return proxy::ParseArticleNumber(id.substr(prefix.size()), &n) ? n : -1;
}

// A data line as the wire carries it: a line that begins with "." gains one more.
std::string Stuffed(std::string_view line) {
    std::string out;
    if (!line.empty() && line.front() == '.') out += '.';
    out.append(line);
    return out;
}

std::string HeaderValue(KNntpArticle* article, std::string_view field) {
    // The metadata items of HDR; ":bytes" is not known before the body is made.
    if (EqualsNoCase(field, ":lines")) field = "Lines";
    if (KNntpHeader* h = article->Headers()->FindByName(field)) return std::string(h->Value());
    return std::string();
}

}  // namespace

std::string KNewsSearchFilter::SimMessageId(KNntpArticle* article) {
    KNntpHeader* h = article->Headers()->FindByName("Message-ID");
    std::string id = h ? std::string(h->Value()) : std::string();
    if (id.empty() || id.front() != '<') id = "<" + id + ">";
    return id;
}

KNntpGroup* KNewsSearchFilter::SimGroup() {
    if (!currentGroup_ || !upstream_) return nullptr;
    if (!simGroup_ || simGroup_->GetSession() != upstream_ || currentGroupName_ != simGroup_->GetName()) {
        // The current article may belong to the group that goes.
        currentArticle_.reset();
        simGroup_ = std::make_unique<KNntpGroup>(currentGroupName_.c_str(), upstream_, true);
    }
    return simGroup_.get();
}

int KNewsSearchFilter::SimGroupCommand(const std::string& group) {
    upstream_->SelectGroup(group.c_str(), 1);
    Out(std::string(upstream_->ReplyCodeText()) + " " + std::string(upstream_->CurrentLine()) +
        " " + group);
    upstream_->SetStatus(0);
    SetGroup(group.c_str());
    KNntpGroup* g = SimGroup();
    // A newly selected group starts at its first article.
    simCurrent_ = g && g->First() > 0 ? g->First() : 0;
    return 0;
}

int KNewsSearchFilter::Simulated(const std::string& word) {
    int rc = 0;
    if (word == "ARTICLE" || word == "HEAD" || word == "BODY" || word == "STAT") {
        rc = SimArticle(word);
    } else if (word == "LAST" || word == "NEXT") {
        rc = SimStep(word);
    } else if (word == "XOVER" || word == "OVER") {
        rc = SimOverview();
    } else if (word == "XHDR" || word == "HDR") {
        rc = SimHeaders(word);
    } else if (word == "XPAT") {
        rc = XPat();  // the pattern may be edited first; then SimHeaders
    } else if (word == "LISTGROUP") {
        rc = SimListGroup();
    } else if (word == "NEWGROUPS") {
        // The simulation has no history: nothing is new.
        OutReply(231, "List of new newsgroups follows");
        Out(".");
    } else if (word == "NEWNEWS") {
        OutReply(230, "List of new articles follows");
        Out(".");
    } else if (word == "HELP") {
        OutReply(100, "Help text follows");
        Out("Simulated server: ARTICLE BODY CAPABILITIES DATE GROUP HDR HEAD HELP LAST LIST");
        Out("LISTGROUP MODE NEWGROUPS NEWNEWS NEXT OVER QUIT STAT XHDR XOVER XPAT");
        Out(".");
    } else if (word == "DATE") {
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
        OutReply(111, text);
    } else if (word == "CAPABILITIES") {
        OutReply(101, "Capability list:");
        Out("VERSION 2");
        Out("IMPLEMENTATION KNewsSearchFilter");
        Out("READER");
        Out("HDR");
        Out("LIST ACTIVE NEWSGROUPS OVERVIEW.FMT");
        Out("OVER");
        Out(".");
    } else if (word == "MODE") {
        proxy::Command c = proxy::ParseCommand(commandLine_);
        if (EqualsNoCase(c.rest, "READER"))
            OutReply(201, "Simulated server ready, posting not permitted");
        else
            OutReply(501, "Unknown MODE variant");
    } else if (word == "SLAVE") {
        OutReply(202, "Slave status noted");
    } else if (word == "POST") {
        // Nothing is read from the newsreader: the refusal comes before the article.
        OutReply(440, "Posting not permitted on a simulated server");
    } else if (word == "IHAVE") {
        OutReply(435, "Article not wanted");
    } else {
        OutReply(500, "Command not recognized");
    }
    SetStatus(rc, "Simulated", "KNewsSearchFilter");
    return rc;
}

int KNewsSearchFilter::SimTarget(std::string_view argument, bool setCurrent, std::int64_t* number,
                                 bool* byId) {
    KNntpGroup* g = SimGroup();
    *byId = false;
    if (!argument.empty() && argument.front() == '<') {
        // Message ids are the simulation's own; they name articles of the current group.
        std::int64_t n = SimulatedNumber(argument);
        if (!g || n < g->First() || n > g->Last()) {
            OutReply(430, "No article with that message-id");
            return 430;
        }
        *number = n;
        *byId = true;
        return 0;
    }
    if (!g) {
        OutReply(412, "No newsgroup selected");
        return 412;
    }
    std::int64_t n = 0;
    if (argument.empty()) {
        if (simCurrent_ <= 0) {
            OutReply(420, "Current article number is invalid");
            return 420;
        }
        n = simCurrent_;
    } else if (!proxy::ParseArticleNumber(argument, &n)) {
        OutReply(501, "Syntax error");
        return 501;
    }
    if (n < g->First() || n > g->Last()) {
        OutReply(423, "No article with that number");
        return 423;
    }
    if (setCurrent) simCurrent_ = n;
    *number = n;
    return 0;
}

int KNewsSearchFilter::SimArticle(const std::string& word) {
    proxy::Command c = proxy::ParseCommand(commandLine_);
    std::int64_t n = 0;
    bool byId = false;
    if (int code = SimTarget(c.rest, true, &n, &byId); code != 0) {
        // A missing article counts against "MaxNoArticles" as it does on a real server.
        if (word == "ARTICLE" && (code == 423 || code == 430)) return CountMiss();
        return 0;
    }
    (void)byId;
    currentArticle_.reset();
    currentArticle_ = simGroup_->SimulatedArticle(n);
    KNntpArticle* a = currentArticle_.get();
    const std::string id = SimMessageId(a);
    a->AddHeader("Message-ID", id, 1, 0);
    a->SetComplete(true);
    const std::string number = std::to_string(n);
    if (word == "STAT") {
        OutReply(223, number + " " + id);
        return 0;
    }
    const int code = word == "ARTICLE" ? 220 : word == "HEAD" ? 221 : 222;
    OutReply(code, number + " " + id);
    if (word != "BODY") {
        for (KNntpHeader* h : *a->Headers()) {
            ReportHeader(h->Name(), h->Value(), word == "ARTICLE");
            Out(std::string(h->Name()) + ": " + std::string(h->Value()));
        }
        HeaderFilterLines();
        if (word == "HEAD") {
            Out(".");
            return 0;
        }
    }
    // The body as the simulation makes it, as many lines as its "Lines" header says. The lines
    // are sent as made: a body search may mark the article's own copy.
    std::vector<std::string> lines;
    if (KStringList* body = a->Body(1, 0))
        for (KString* line : *body) lines.emplace_back(line ? line->View() : std::string_view());
    if (word == "ARTICLE") {
        if (needsBody_) {
            std::vector<std::string> values;
            BodyFilterLines(&values, static_cast<std::int64_t>(lines.size()));
            for (const std::string& v : values) Out("X-Qlm-Filter: " + v);
        }
        Out("");
    }
    for (const std::string& line : lines) Out(Stuffed(line));
    Out(".");
    return 0;
}

int KNewsSearchFilter::SimStep(const std::string& word) {
    KNntpGroup* g = SimGroup();
    if (!g) {
        OutReply(412, "No newsgroup selected");
        return 0;
    }
    if (simCurrent_ <= 0) {
        OutReply(420, "Current article number is invalid");
        return 0;
    }
    const bool next = word == "NEXT";
    if (next ? simCurrent_ >= g->Last() : simCurrent_ <= g->First()) {
        OutReply(next ? 421 : 422,
                 next ? "No next article in this group" : "No previous article in this group");
        return 0;
    }
    simCurrent_ += next ? 1 : -1;
    currentArticle_.reset();
    currentArticle_ = g->SimulatedArticle(simCurrent_);
    OutReply(223, std::to_string(simCurrent_) + " " + SimMessageId(currentArticle_.get()));
    return 0;
}

int KNewsSearchFilter::SimOverview() {
    Report(proxy::XOverProgress(commandLine_));
    proxy::Command c = proxy::ParseCommand(commandLine_);
    KNntpGroup* g = SimGroup();
    proxy::ArticleRange range;
    if (c.rest.empty() || c.rest.front() == '<') {
        std::int64_t n = 0;
        bool byId = false;
        if (SimTarget(c.rest, false, &n, &byId) != 0) return 0;
        range = {n, n};
    } else if (!g) {
        OutReply(412, "No newsgroup selected");
        return 0;
    } else if (!proxy::ParseRange(c.rest, g->Last(), &range)) {
        OutReply(501, "Syntax error");
        return 0;
    }
    range.first = std::max(range.first, g->First());
    range.last = std::min(range.last, g->Last());
    if (range.first > range.last) {
        OutReply(423, "No articles in that range");
        return 0;
    }
    OutReply(224, "Overview information follows");
    // The overview in steps, each from a group object of its own, so that a large range never
    // holds more than one step's articles.
    for (std::int64_t from = range.first; from <= range.last; from += kOverviewChunk) {
        KNntpGroup step(currentGroupName_.c_str(), upstream_);
        const std::int64_t count = std::min(kOverviewChunk, range.last - from + 1);
        for (KNntpArticle* a : *step.ArticleList(from, count)) {
            if (a->Number() > range.last) break;
            // Subject, From, Date, Message-ID, References, :bytes, :lines (LIST OVERVIEW.FMT).
            Out(std::string(a->GetName()) + "\t" + HeaderValue(a, "Subject") + "\t" +
                HeaderValue(a, "From") + "\t" + HeaderValue(a, "Date") + "\t" + SimMessageId(a) +
                "\t\t\t" + HeaderValue(a, "Lines"));
        }
    }
    Out(".");
    return 0;
}

// XHDR, HDR and XPAT: one header (or ":lines") of each article of a range, a message id or the
// current article; XPAT only the articles whose header matches one of its wildmat patterns.
int KNewsSearchFilter::SimHeaders(const std::string& word) {
    proxy::Command c = proxy::ParseCommand(commandLine_);
    std::vector<std::string> args = proxy::SplitList(c.rest, ' ');
    const bool xpat = word == "XPAT";
    if (args.empty() || (xpat && args.size() < 3)) {
        OutReply(501, "Syntax error");
        return 0;
    }
    const std::string field = args[0];
    const std::string target = args.size() > 1 ? args[1] : std::string();
    KNntpGroup* g = SimGroup();
    proxy::ArticleRange range;
    bool byId = false;
    if (target.empty() || target.front() == '<') {
        std::int64_t n = 0;
        if (SimTarget(target, false, &n, &byId) != 0) return 0;
        range = {n, n};
    } else if (!g) {
        OutReply(412, "No newsgroup selected");
        return 0;
    } else if (!proxy::ParseRange(target, g->Last(), &range)) {
        OutReply(501, "Syntax error");
        return 0;
    }
    range.first = std::max(range.first, g->First());
    range.last = std::min(range.last, g->Last());
    if (range.first > range.last && word == "HDR") {
        OutReply(423, "No articles in that range");
        return 0;
    }
    if (word == "HDR")
        OutReply(225, "Headers follow");
    else
        OutReply(221, field + " follows");
    for (std::int64_t from = range.first; from <= range.last; from += kOverviewChunk) {
        KNntpGroup step(currentGroupName_.c_str(), upstream_);
        const std::int64_t count = std::min(kOverviewChunk, range.last - from + 1);
        for (KNntpArticle* a : *step.ArticleList(from, count)) {
            if (a->Number() > range.last) break;
            const std::string value = HeaderValue(a, field);
            if (xpat) {
                bool any = false;
                for (std::size_t i = 2; i < args.size() && !any; ++i)
                    any = proxy::WildMatch(args[i], value);
                if (!any) continue;
            }
            // A message id is answered with the id (XHDR, XPAT) or 0 (HDR) in place of a number.
            const std::string key =
                byId ? (word == "HDR" ? std::string("0") : target) : std::string(a->GetName());
            Out(key + " " + value);
        }
    }
    Out(".");
    return 0;
}

int KNewsSearchFilter::SimListGroup() {
    proxy::Command c = proxy::ParseCommand(commandLine_);
    std::vector<std::string> args = proxy::SplitList(c.rest, ' ');
    if (!args.empty()) {
        upstream_->SelectGroup(args[0].c_str(), 1);
        upstream_->SetStatus(0);
        SetGroup(args[0].c_str());
    }
    KNntpGroup* g = SimGroup();
    if (!g) {
        OutReply(412, "No newsgroup selected");
        return 0;
    }
    proxy::ArticleRange range{g->First(), g->Last()};
    if (args.size() > 1 && !proxy::ParseRange(args[1], g->Last(), &range)) {
        OutReply(501, "Syntax error");
        return 0;
    }
    if (!args.empty()) simCurrent_ = g->First() > 0 ? g->First() : 0;
    OutReply(211, std::to_string(g->Count()) + " " + std::to_string(g->First()) + " " +
                      std::to_string(g->Last()) + " " + currentGroupName_ + " list follows");
    for (std::int64_t n = std::max(range.first, g->First()); n <= std::min(range.last, g->Last());
         ++n)
        Out(std::to_string(n));
    Out(".");
    return 0;
}

// LIST through the filter's own simulated server: the groups of its newsrc (LIST, LIST ACTIVE,
// with a wildmat when given), the overview format of SimOverview, no descriptions; other
// keywords are not kept by a simulated server.
int KNewsSearchFilter::SimList() {
    proxy::Command c = proxy::ParseCommand(commandLine_);
    std::vector<std::string> args = proxy::SplitList(c.rest, ' ');
    std::string keyword = args.empty() ? std::string("ACTIVE") : args[0];
    for (char& ch : keyword) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (keyword == "ACTIVE") {
        OutReply(215, "group hi lo flags");
        NewListNewsrc();
        SimulatedList(ownSession_.get(), false, args.size() > 1 ? args[1] : std::string());
        Out(".");
    } else if (keyword == "OVERVIEW.FMT") {
        OutReply(215, "Order of fields in overview database");
        for (const char* f : {"Subject:", "From:", "Date:", "Message-ID:", "References:", ":bytes",
                              ":lines"})
            Out(f);
        Out(".");
    } else if (keyword == "NEWSGROUPS") {
        OutReply(215, "Descriptions in form \"group description\"");
        Out(".");
    } else {
        OutReply(503, "Data item not stored");
    }
    return 0;
}
