#include "nntp/KNntpGroup.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "nntp/KNntpParse.h"
#include "nntp/KNntpSession.h"
#include "nntp/KNntpTrace.h"
#include "platform/KPump.h"

KNntpGroup::KNntpGroup(const char* name, KNntpSession* session, bool selectNow)
    : KObject(name, "KNntpGroup"), session_(session) {
    if (!selectNow || !session_) return;
    // When the session already has this group selected no GROUP goes out, and its current
    // line belongs to some later reply: ask again so that the numbers are this group's.
    bool current = session_->CurrentGroup() == GetName();
    if (Select(current ? 1 : 0) == 0 && last_ == -1) ReadCounts();
}

KNntpGroup::~KNntpGroup() = default;

const KNntpHeader* KNntpGroup::SharedHeader(int which) {
    if (which < 0 || which > 1) return nullptr;
    if (!sharedMade_[which]) {
        sharedMade_[which] = true;
        if (which == 0)
            shared_[0] = KNntpHeader::Shared("X-Group", GetName());
        else if (session_)
            shared_[1] = KNntpHeader::Shared("X-Server", session_->GetName());
    }
    return shared_[which];
}

bool KNntpGroup::IsSimulated() const {
    return session_ && session_->IsSimulated();
}

KCB* KNntpGroup::SetArticlesCallback(KCB* cb) {
    KCB* old = articlesCallback_;
    articlesCallback_ = cb;
    return old;
}

bool KNntpGroup::ReadCounts() {
    if (!session_) return false;
    std::int64_t c, f, l;
    if (!nntp::ParseGroupReply(session_->CurrentLine(), &c, &f, &l)) return false;
    if (c < 0 || f < 0 || l < 0 || c > kMaxArticleNumber || f > kMaxArticleNumber ||
        l > kMaxArticleNumber) {
        // Such numbers could only be walked by sums that pass the 64-bit limit (or by a walk
        // that never ends); the group is left alone for this visit.
        refused_ = "the server's article numbers (count " + std::to_string(c) + ", " +
                   std::to_string(f) + "-" + std::to_string(l) + ") are out of range";
        nntp::TraceError(this, "KNntpGroup", "Select", refused_);
        SetStatus(1, "Select", "KNntpGroup");
        return false;
    }
    count_ = c;
    first_ = f;
    last_ = l;
    return true;
}

int KNntpGroup::Select(int force) {
    if (int st = GetStatus(); st != 0) return st;
    if (!session_) return SetStatus(1, "Select", "KNntpGroup");
    int rc = session_->SelectGroup(GetName(), force);
    SetStatus(rc, "Select", "KNntpGroup");
    if (rc == 0 && force && last_ == -1) ReadCounts();
    return rc;
}

KNntpArticleList* KNntpGroup::Articles() {
    if (!articles_)
        articles_ = std::make_unique<KNntpArticleList>(
            ("KNntpGroup::" + std::string(GetName()) + ":ActualArticles").c_str());
    return articles_.get();
}

KNntpNumberList* KNntpGroup::Articles(std::int64_t from, std::int64_t howMany) {
    if (!numbers_)
        numbers_ = std::make_unique<KNntpNumberList>("KNntpGroup::" + std::string(GetName()) +
                                                     ":Articles");
    // A chunked walk calls this once per chunk while the list grows: numbering only what the
    // last call did not number keeps the walk linear. Anything else that changed the list or
    // the numbers since (a removal, LastArticle's number in front) means numbering it all again.
    const std::int64_t before = articles_ ? articles_->Count() : 0;
    const bool extend = numbered_ > 0 && before == numbered_ && numbers_->Count() == numbered_ &&
                        articles_->GetAt(numbered_ - 1) == lastNumbered_ &&
                        numbers_->GetAt(numbered_ - 1) == articles_->GetAt(numbered_ - 1)->Number();
    KNntpArticleList* list = ArticleList(from, howMany);
    const std::int64_t count = list->Count();
    if (!extend) {
        numbers_->Clear();
        numbered_ = 0;
    }
    for (std::int64_t i = numbered_; i < count; ++i) numbers_->Add(list->GetAt(i)->Number());
    numbered_ = count;
    lastNumbered_ = count > 0 ? list->GetAt(count - 1) : nullptr;
    return numbers_.get();
}

void KNntpGroup::DrainReply() {
    while (session_->ReadDataLine()) {
    }
}

std::unique_ptr<KNntpArticle> KNntpGroup::SimulatedArticle(std::int64_t n) {
    auto a = std::make_unique<KNntpArticle>(n, this);
    a->AddHeader("From", "From " + std::to_string(n));
    char date[64];
    int day = KNntpSession::RandomInt(10, 29);
    int year = KNntpSession::RandomInt(2005, 2016);
    int hour = KNntpSession::RandomInt(10, 22);
    int minute = KNntpSession::RandomInt(10, 58);
    int second = KNntpSession::RandomInt(10, 58);
    std::snprintf(date, sizeof date, "%d Dec %d %d:%d:%d", day, year, hour, minute, second);
    a->AddHeader("Date", date);
    a->AddHeader("Subject", "Subject " + std::to_string(n));
    a->Lines();
    a->AddHeader("Message-ID", "RandID" + std::to_string(n));
    return a;
}

void KNntpGroup::SetNextSpan(std::int64_t from, std::int64_t howMany) {
    nextFrom_ = from;
    nextHowMany_ = howMany > 0 ? howMany : 0;
}

bool KNntpGroup::Span(std::int64_t from, std::int64_t howMany, std::int64_t* start,
                      std::int64_t* end) const {
    *start = std::max(from, first_);
    *end = last_;
    // Compared before adding: a huge howMany must not overflow.
    if (howMany != 0 && howMany <= last_ - *start) *end = *start + howMany - 1;
    return *end - *start + 1 > 0;
}

std::string KNntpGroup::OverviewCommand(std::int64_t start, std::int64_t end) {
    return start == end ? "XOVER " + std::to_string(start)
                        : "XOVER " + std::to_string(start) + "-" + std::to_string(end);
}

KNntpArticleList* KNntpGroup::ArticleList(std::int64_t from, std::int64_t howMany) {
    KNntpArticleList* list = Articles();
    // The span to send ahead serves this call only.
    const std::int64_t nextFrom = nextFrom_, nextHowMany = nextHowMany_;
    nextHowMany_ = 0;
    if (GetStatus() != 0 || !session_) return list;
    if (first_ == -1) {
        if (Select(1) != 0) return list;
        if (first_ == -1) ReadCounts();
        if (first_ == -1) return list;
    }
    std::int64_t start, end;
    if (!Span(from, howMany, &start, &end)) return list;
    const std::int64_t wanted = end - start + 1;

    if (IsSimulated()) {
        std::int64_t index = 0;
        for (std::int64_t n = start; n <= end; ++n) {
            if (KNntpSession::RandomInt(0, 98) == 98) continue;
            std::unique_ptr<KNntpArticle> a = SimulatedArticle(n);
            KNntpArticle* raw = a.get();
            list->Append(std::move(a));
            if (articlesCallback_) articlesCallback_->Event2(n, raw, index);
            ++index;
        }
        return list;
    }

    if (!session_->IsConnected() || Select(0) != 0) return list;

    if (session_->XOverSupported()) {
        const std::string command = OverviewCommand(start, end);
        session_->SetEchoPending(1);
        session_->SetCountKind(KNntpSession::kHeaders);
        // Sent ahead by the call before (its reply is the next on the connection), or sent now;
        // a reply sent ahead for another span is dropped by SendCommand.
        if (!session_->TakeAhead(command, 1)) session_->SendCommand(command.c_str(), 0, 1);
        int code = session_->ReadReply();
        std::int32_t handle = session_->GetReportHandle();
        if (code == 224 && session_->GetStatus() == 0) {
            std::int64_t before = list->Count();
            int stop = articlesCallback_ ? articlesCallback_->IsStopped() : 0;
            if (stop) {
                // The lines of this reply are still on the connection; the next command would
                // read them as its reply.
                DrainReply();
            } else {
                // The next span goes out now: the server prepares it while these lines are read
                // and built. Only after a reply that has begun well (an error reply sends
                // nothing more), and never for a span this one overlaps.
                std::int64_t nextStart, nextEnd;
                if (nextHowMany > 0 && Span(nextFrom, nextHowMany, &nextStart, &nextEnd) &&
                    (nextStart > end || nextEnd < start))
                    session_->SendAhead(OverviewCommand(nextStart, nextEnd), 224);
                if (session_->GetReportTarget()) {
                    std::string text =
                        session_->PendingReport() + " (" + std::to_string(wanted) + ") ";
                    session_->Report(text.c_str(), handle, &handle);
                }
                XOverLines(start, end);
            }
            std::int64_t got = list->Count() - before;
            std::string text = "Got " + std::to_string(got) + " of " + std::to_string(wanted);
            if (got != wanted) text += " Shortfall";
            session_->Report((session_->PendingReport() + " - " + text).c_str(), handle, &handle);
            if (articlesCallback_) articlesCallback_->IsStopped();
            session_->SetBusy(0);
            session_->SetCountKind(KNntpSession::kNoCount);
            return list;
        }
        if (session_->GetStatus() != 0) {
            // The connection failed; the server did not refuse XOVER. It stays on for the
            // session (a reconnected session would otherwise get subjects only for every later
            // group), and no XHDR is sent on a connection that is gone.
            nntp::TraceError(this, "KNntpGroup", "ArticleList",
                             command + " failed " + std::string(session_->CurrentLine()));
            session_->SetBusy(0);
            session_->SetCountKind(KNntpSession::kNoCount);
            return list;
        }
        session_->SetXOverSupported(false);
        session_->SetBusy(0);
    }

    // XHDR fallback.
    std::string command = "XHDR Subject " + std::to_string(start) + "-" + std::to_string(end);
    // Busy for the whole reply, so that a keep-alive tick during a wait sends nothing.
    session_->SetCountKind(KNntpSession::kHeaders);
    session_->SendCommand(command.c_str(), 0, 1);
    int code = session_->ReadReply();
    if (code != 221 || session_->GetStatus() != 0) {
        session_->SetBusy(0);
        nntp::TraceError(this, "KNntpGroup", "ArticleList",
                         command + " failed " + std::string(session_->CurrentLine()));
        session_->SetStatus(1, "ArticleList", "KNntpGroup");
        session_->SetCountKind(KNntpSession::kNoCount);
        return list;
    }
    int skip;
    if (articlesCallback_)
        skip = articlesCallback_->Begin(std::min(wanted, count_ < 0 ? wanted : count_));
    else
        skip = 0;
    if (skip)
        DrainReply();
    else
        XhdrLines(start, end);
    if (articlesCallback_) articlesCallback_->End();
    session_->SetBusy(0);
    session_->SetCountKind(KNntpSession::kNoCount);
    return list;
}

namespace {

// Whether text holds a decimal digit: one test per byte (find_first_of with a set of ten looks
// each byte up in the set, and the overview asks this of every subject).
bool HasDigit(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c - '0') <= 9) return true;
    return false;
}

}  // namespace

void KNntpGroup::XOverLines(std::int64_t start, std::int64_t end) {
    KNntpArticleList* list = Articles();
    std::vector<nntp::KXOverField> fields;
    if (KStringList* format = session_->GetXOverFormat())
        for (KString* name : *format) fields.push_back(nntp::OverviewField(name->View()));
    // A format that names "Number" would rename every article after a field of the server's
    // choosing: the number of an overview line is its first field and nothing else.
    std::vector<bool> renames(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) renames[i] = fields[i].header == "Number";
    // With every name of the format different (the usual case), a new article holds none of
    // its fields yet: each is added as it is, with no search for an equal header first.
    bool distinct = true;
    for (size_t i = 0; i < fields.size() && distinct; ++i)
        for (size_t j = i + 1; j < fields.size() && distinct; ++j)
            if (EqualsNoCase(fields[i].header, fields[j].header)) distinct = false;
    size_t subjectField = fields.size();
    for (size_t i = 0; i < fields.size() && subjectField == fields.size(); ++i)
        if (EqualsNoCase(fields[i].header, "Subject")) subjectField = i;
    // Each field's name is told once for the reply, not once per line.
    std::vector<int> known(fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
        known[i] = KNntpHeader::KnownIndex(fields[i].header, false);
    const std::size_t partNumberBytes = KNntpHeaderList::RecordBytes("X-Qlm-Num", "0000") +
                                        KNntpHeaderList::RecordBytes("X-Qlm-Of", "0000");
    std::int64_t outside = 0;
    std::string firstOutside;
    std::vector<std::string_view> parts;
    std::vector<std::string_view> values(fields.size());
    std::int64_t index = 0;
    while (const char* next = session_->ReadDataLine()) {
        std::string_view line = next;
        if (line.empty()) continue;
        nntp::SplitTabs(line, &parts);
        std::int64_t number = nntp::ParseNumber(parts[0]);
        if (!nntp::IsNumber(parts[0]) || number <= 0) {
            // An article without a number could never be fetched or marked; keep it out.
            nntp::TraceError(this, "KNntpGroup", "ArticleList",
                             std::string(parts[0]) + " BAD HEADER " +
                                 EscapeText(std::string(line.substr(0, 200)).c_str()));
            continue;
        }
        if (number < start || number > end) {
            // Not what was asked for: kept, it would be searched, saved and marked in the newsrc
            // files as if the group held it.
            if (outside++ == 0) firstOutside = std::string(parts[0].substr(0, 40));
            continue;
        }
        size_t n = std::min(fields.size(), parts.size() - 1);
        // One allocation for the article and the whole line's headers, with room for the two
        // part numbers that threading adds when the subject has digits (a part marker needs
        // them).
        KNntpArticle::Room room;
        room.publicSlots = n + 2;
        for (size_t i = 0; i < n; ++i) {
            values[i] = nntp::OverviewValue(fields[i], parts[i + 1]);
            room.publicBytes +=
                KNntpHeaderList::RecordBytes(fields[i].header, values[i], known[i]);
        }
        if (subjectField < n) {
            const std::string_view subject = values[subjectField];
            if (HasDigit(subject)) room.publicBytes += partNumberBytes;
        }
        auto a = KNntpArticle::Make(std::string(parts[0]).c_str(), this, room);
        for (size_t i = 0; i < n; ++i) {
            if (renames[i] || distinct)
                a->Headers()->Add(fields[i].header, values[i], known[i]);
            else
                a->AddHeader(fields[i].header, values[i]);
        }
        KNntpArticle* raw = a.get();
        list->Append(std::move(a));
        if (articlesCallback_) articlesCallback_->Event2(number, raw, index);
        ++index;
    }
    if (outside > 0) DroppedOutside("overview", outside, start, end, firstOutside);
}

void KNntpGroup::DroppedOutside(const char* what, std::int64_t count, std::int64_t start,
                                std::int64_t end, const std::string& first) {
    std::string text = "Dropped " + std::to_string(count) + " " + what + " lines outside " +
                       std::to_string(start) + "-" + std::to_string(end) + " (the first " +
                       EscapeText(first.c_str()) + ")";
    nntp::TraceError(this, "KNntpGroup", "ArticleList", text);
    session_->Report((std::string(GetName()) + ": " + text).c_str());
}

void KNntpGroup::XhdrLines(std::int64_t start, std::int64_t end) {
    KNntpArticleList* list = Articles();
    std::int64_t outside = 0;
    std::string firstOutside;
    while (const char* next = session_->ReadDataLine()) {
        std::string_view line = next;
        if (line.empty()) continue;
        std::string_view numberText, subject;
        nntp::ParseXhdrLine(line, &numberText, &subject);
        std::int64_t number = nntp::ParseNumber(numberText);
        if (number <= 0) {
            nntp::TraceError(this, "KNntpGroup", "ArticleList",
                             std::string(numberText) + " BAD HEADER " +
                                 EscapeText(std::string(line.substr(0, 200)).c_str()));
            continue;
        }
        if (number < start || number > end) {
            if (outside++ == 0) firstOutside = std::string(numberText.substr(0, 40));
            continue;
        }
        if (list->FindByNumber(number)) continue;
        auto a = std::make_unique<KNntpArticle>(std::string(numberText).c_str(), this);
        a->AddHeader("Subject", subject);
        list->Append(std::move(a));
    }
    if (outside > 0) DroppedOutside("XHDR", outside, start, end, firstOutside);
}

int KNntpGroup::StatArticle(const char* text) {
    if (IsSimulated()) return 0;
    if (!session_) return 1;
    if (Select(0) != 0) {
        session_->SetCountKind(KNntpSession::kNoCount);
        return 1;
    }
    std::string command = "STAT " + std::string(text ? text : "");
    session_->SetEchoPending(1);
    session_->SetCountKind(KNntpSession::kControl);
    session_->SendCommand(command.c_str(), 0, 1);
    int code = session_->ReadReply();
    session_->SetBusy(0);
    if (code == 223 && session_->GetStatus() == 0) {
        session_->SetCountKind(KNntpSession::kNoCount);
        return 0;
    }
    nntp::TraceError(
        this, "KNntpGroup", "StatArticle",
        std::string(text ? text : "") + " failed " + std::string(session_->CurrentLine()));
    session_->SetCountKind(KNntpSession::kNoCount);
    return 1;
}

int KNntpGroup::StatNumber(std::int64_t n) {
    return StatArticle(std::to_string(n).c_str());
}

int KNntpGroup::StatIfNew(KNntpArticle* article, int force) {
    if (!article) return 1;
    if (!force && article == current_) return 0;
    if (StatArticle(article->GetName()) == 0) {
        current_ = article;
        return 0;
    }
    current_ = nullptr;
    return 1;
}

std::int64_t KNntpGroup::LastArticle() {
    if (StatNumber(last_) != 0) return 0;
    std::int64_t n = nntp::ParseNumber(session_->CurrentLine());
    if (!numbers_)
        numbers_ = std::make_unique<KNntpNumberList>("KNntpGroup::" + std::string(GetName()) +
                                                     ":Articles");
    numbers_->AddFront(n);
    return n;
}

bool KNntpGroup::IsBinaries() {
    std::string_view name(GetName());
    return name.find("binaries") != std::string_view::npos &&
           name.find("binaries.news-server") == std::string_view::npos &&
           name.find("binaries.schematics") == std::string_view::npos;
}
