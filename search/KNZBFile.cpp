#include "search/KNZBFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/KNumber.h"
#include "foundation/KTrace.h"
#include "nntp/KNntpArticle.h"
#include "platform/KDate.h"

namespace {

// The element's children named exactly name (the file's names are compared with case).
std::vector<KXMLElement*> Children(KXMLElement* e, const char* name) {
    std::vector<KXMLElement*> out;
    std::int64_t n = e ? e->ElementCount() : 0;
    for (std::int64_t i = 0; i < n; ++i) {
        KXMLElement* c = e->GetElement(i);
        if (c && (!name || std::strcmp(c->GetName(), name) == 0)) out.push_back(c);
    }
    return out;
}

std::string Attribute(KXMLElement* e, const char* name) {
    const char* v = e->GetProperty(name);
    return v ? v : "";
}

std::string Trimmed(const char* text) {
    return std::string(TrimView(text ? text : "", " \t\r\n"));
}

}  // namespace

KNZBFile::KNZBFile(const char* path) : KXMLFile(path, 0) {}

KNZBFile::~KNZBFile() = default;

namespace {

// The years 1 to 9999: a date attribute beyond them (a damaged file, a number near the 64-bit
// limits) is held at the nearer end instead of overflowing the arithmetic below.
constexpr std::int64_t kFirstSecond = -62135596800;  // 1 January 1, 00:00:00
constexpr std::int64_t kLastSecond = 253402300799;   // 31 December 9999, 23:59:59

std::int64_t Clamp(std::int64_t seconds) {
    return seconds < kFirstSecond ? kFirstSecond : seconds > kLastSecond ? kLastSecond : seconds;
}

}  // namespace

std::string KNZBFile::DateText(std::int64_t seconds) {
    seconds = Clamp(seconds);
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    std::int64_t rest = seconds - days * 86400;
    std::int64_t year;
    unsigned month, day;
    platform::CivilFromDays(days, &year, &month, &day);
    char buf[64];
    // 24-hour clock: without a day-half marker a 12-hour time would put afternoon posts in the
    // morning once the date is read back.
    std::snprintf(buf, sizeof buf, "%s %s %02u %04lld %02lld:%02lld:%02lld",
                  platform::WeekdayAbbreviation(platform::WeekdayFromDays(days)),
                  platform::MonthAbbreviation(month), day, static_cast<long long>(year),
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return buf;
}

int KNZBFile::Load() {
    threads_ = std::make_unique<KThreadList>("KNZBFile", 1);
    articles_ = 0;
    why_.clear();
    // A file that cannot be opened is named as such, not as a damaged document.
    if (::access(GetPath(), R_OK) != 0) {
        why_ = std::string("cannot read the file: ") + std::strerror(errno);
        return 1;
    }
    if (Parse() != 0) {
        why_ = GetErrorText().empty() ? "not an XML file" : GetErrorText();
        return 1;
    }
    std::vector<KXMLElement*> roots = Children(GetRoot(), "nzb");
    if (roots.empty()) {
        why_ = "no nzb element";
        return 1;
    }
    std::vector<KXMLElement*> files = Children(roots[0], "file");
    std::int64_t segments = 0;
    for (KXMLElement* f : files)
        for (KXMLElement* s : Children(f, "segments")) segments += s->ElementCount();
    if (segments > kMaxSegments) {
        why_ = std::string("too many segments: ") + NumberText(segments) + ", at most " +
               NumberText(kMaxSegments);
        return 1;
    }
    std::int64_t number = 0;
    for (KXMLElement* f : files) {
        std::string subject = Attribute(f, "subject");
        std::string poster = Attribute(f, "poster");
        std::int64_t date = Clamp(ParseInt64(Attribute(f, "date").c_str()));
        std::vector<std::string> groups;
        for (KXMLElement* g : Children(f, "groups"))
            for (KXMLElement* name : Children(g, nullptr)) {
                std::string text = Trimmed(name->GetText());
                if (!text.empty()) groups.push_back(text);
            }
        std::string joined;
        for (size_t i = 0; i < groups.size(); ++i) joined += (i ? "," : "") + groups[i];
        auto* thread = new KNewsThread(subject.c_str());
        threads_->AddThread(thread);
        std::int64_t index = 0;
        std::vector<KXMLElement*> lists = Children(f, "segments");
        for (KXMLElement* list : lists)
            for (KXMLElement* s : Children(list, nullptr)) {
                auto a = std::make_unique<KNntpArticle>(++number);
                a->AddHeader("Message-ID", "<" + Trimmed(s->GetText()) + ">");
                a->AddHeader("Subject", subject);
                a->AddHeader("From", poster);
                // The first two segments carry the file's date, each further one a second more.
                a->AddHeader("Date", DateText(date + (index > 1 ? index - 1 : 0)));
                a->AddHeader("X-Group", groups.empty() ? std::string() : groups[0], 1, 1);
                std::int64_t bytes = ParseInt64(Attribute(s, "bytes").c_str());
                a->AddHeaderNumber("Lines", bytes > 0 ? bytes / 80 : 0);
                a->AddHeader("References", "");
                a->AddHeader("X-NZB-Num", Attribute(s, "number"));
                if (!groups.empty()) a->AddHeader("X-NZB-Groups", joined);
                a->SetComplete(true);
                thread->AddArticle(a.release());
                ++index;
                ++articles_;
            }
        thread->SetTotal(static_cast<std::uint64_t>(index));
    }
    Clear();  // the records hold what is needed; the element tree of a large file is not
    return 0;
}
