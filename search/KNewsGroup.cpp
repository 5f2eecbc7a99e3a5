#include "search/KNewsGroup.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "foundation/KCB.h"
#include "newsrc/KNewsRCLine.h"
#include "nntp/KNntpSession.h"
#include "search/KNewsSearchSession.h"

namespace {

std::string N(std::int64_t n) {
    return std::to_string(n);
}

}  // namespace

KNewsGroup::KNewsGroup(KNewsSearchSession* session, const char* group, KNewsRCLine* readLine,
                       bool selectNow)
    : KNntpGroup(group, session, selectNow), searchSession_(session), readLine_(readLine) {
    threads_ = std::make_unique<KThreadList>(
        (std::string("KNewsGroup::") + (group ? group : "") + ":Threads").c_str(), 0);
}

KNewsGroup::~KNewsGroup() {
    // The threads point at articles of the group's list; they go first.
    threads_.reset();
}

int KNewsGroup::StatusText(const char* text) {
    if (searchSession_ && text) searchSession_->Report(text);
    return 0;
}

void KNewsGroup::Report(const std::string& text) {
    if (searchSession_) searchSession_->Report(text.c_str());
}

bool KNewsGroup::Letter(char c) const {
    return searchSession_ && searchSession_->HasLetter(c);
}

bool KNewsGroup::StopPending() {
    std::int64_t* skip = searchSession_ ? searchSession_->GetSkipCount() : nullptr;
    return stopNoted_ || (skip && *skip != 0);
}

int KNewsGroup::Catchup(std::int64_t n) {
    if (!readLine_) return 1;
    return readLine_->Catchup(n ? n : Last());
}

KNntpNumberList* KNewsGroup::AvailableIds(std::int64_t maxArticles, std::int64_t gap,
                                          std::int64_t chunk, int mostRecentFirst,
                                          const ThreadLists& lists) {
    const std::string group = GetName();
    if (readLine_) readLine_->FirstRunEnd(1);
    std::vector<std::int64_t> badIds;  // KNewsGroup::AvailableIdsList::badIds
    if (!unavailableIds_)
        unavailableIds_ =
            std::make_unique<KNntpNumberList>("KNewsGroup::" + group + ":UnavailableIds");
    const std::int64_t budget = maxArticles ? maxArticles : std::max<std::int64_t>(Count(), 0);
    if (chunk < 1) chunk = 1;
    chunkSize_ = static_cast<std::uint32_t>(std::min<std::int64_t>(chunk, UINT32_MAX));
    if (availableIds_) return availableIds_.get();
    availableIds_ = std::make_unique<KNntpNumberList>("KNewsGroup::" + group + ":AvailableIds");
    KNntpNumberList* available = availableIds_.get();
    if (!readLine_) return available;

    if (Last() < 0) Select(1);
    if (Last() < 0) return available;

    if (IsSimulated()) {
        std::int64_t d = IsBinaries() ? budget - 1 : budget / 10 - 1;
        if (d < 1) d = 1;
        std::int64_t growth =
            KNntpSession::RandomInt(0, static_cast<int>(std::min<std::int64_t>(d - 1, INT32_MAX)));
        SetLast(readLine_->FirstRunEnd(0) + 1 + growth);
    }
    const std::int64_t last = Last();
    const std::int64_t first = First();

    std::vector<KNewsNumberRange> ranges;
    if (KNewsNumberRangeList* unread = readLine_->UnreadRanges(last, gap)) {
        unread->ForEach([&](const KNewsNumberRange& r) { ranges.push_back(r); });
    }
    if (!ranges.empty()) {
        ranges.back().high = std::min(ranges.back().high, last);
        if (ranges.back().high < ranges.back().low) ranges.pop_back();
    } else if (readLine_->RangeCount() == 0) {
        ranges.emplace_back(std::max<std::int64_t>(first - 1, 1), last);
    }

    KCB* cb = GetArticlesCallback();
    if (cb) {
        // A line without ranges has nothing marked yet: the whole group is to come, and the
        // progress counts against its size (a count of 0 would report every article).
        std::int64_t toCome = readLine_->UnreadCount();
        if (readLine_->RangeCount() == 0) {
            toCome = 0;
            for (const KNewsNumberRange& r : ranges) toCome += r.high - r.low + 1;
        }
        cb->Begin(std::min(toCome, budget));
    }

    KNntpArticleList* fetched = GetArticles();
    std::int64_t budgetLeft = budget;
    bool foundAny = false;
    const bool optG = Letter('G'), optH = Letter('H'), optU = Letter('U'), optZ = Letter('Z'),
               optB = Letter('B');
    auto sessionOk = [&] {
        return searchSession_ && (searchSession_->IsConnected()) &&
               searchSession_->GetStatus() == 0;
    };
    const bool threadAsFetched = !mostRecentFirst && !IsSimulated() && threads_;
    threadedAsFetched_.clear();
    // The numbers this chunk added, in order for the scan below to look up by halving (a hash
    // set made a node per article).
    std::vector<std::int64_t> addedThisChunk;

    const std::int64_t rangeCount = static_cast<std::int64_t>(ranges.size());
    for (std::int64_t ri = 0; ri < rangeCount; ++ri) {
        if (available->Count() >= budget || !sessionOk() || budgetLeft <= 0 || StopPending()) break;
        KNewsNumberRange range =
            ranges[static_cast<size_t>(mostRecentFirst ? rangeCount - 1 - ri : ri)];
        std::int64_t left = range.Count();
        std::int64_t size = chunk;
        chunkSize_ = static_cast<std::uint32_t>(size);
        if (range.low < first) {
            std::int64_t upTo = std::min(range.high, first - 1);
            if (optG) {
                Report("Marking Bad Articles " + N(range.low) + "-" + N(upTo) + " in " + group +
                       " as Read");
                readLine_->Read(range.low, upTo);
            }
            range.low = first;
        }
        // Forward: the next chunk starts at F. Most recent first: the next chunk ends at top.
        std::int64_t F = range.low;
        std::int64_t top = range.high;
        while ((mostRecentFirst ? top >= range.low : F <= range.high) && budgetLeft > 0 &&
               left > 0 && !StopPending() && searchSession_ && searchSession_->GetStatus() == 0) {
            std::int64_t n = std::max<std::int64_t>(1, std::min({size, left, budgetLeft}));
            if (mostRecentFirst) {
                F = std::max(range.low, top - n + 1);
                n = top - F + 1;
            }
            left -= n;
            // The next chunk as it comes when this one adds every article it asks for (a group
            // without gaps): asked for while this one is read, so that the server prepares it
            // meanwhile. A chunk that adds fewer can make the next one other (larger after an
            // empty one, or a budget left over); the reply sent ahead is then dropped and the
            // right chunk asked for. Nothing past the range, the budget or a stop is asked.
            {
                const std::int64_t nextBudget = budgetLeft - n;
                const std::int64_t* skipNow = searchSession_->GetSkipCount();
                if (left > 0 && nextBudget > 0 && !(skipNow && *skipNow != 0) && !StopPending()) {
                    const std::int64_t nextN =
                        std::max<std::int64_t>(1, std::min({size, left, nextBudget}));
                    if (!mostRecentFirst && F + n <= range.high) {
                        SetNextSpan(F + n, nextN);
                    } else if (mostRecentFirst && F - 1 >= range.low) {
                        const std::int64_t nextF = std::max(range.low, F - 1 - nextN + 1);
                        SetNextSpan(nextF, F - nextF);
                    }
                }
            }
            std::int64_t before = fetched ? fetched->Count() : 0;
            // The article list itself, not Articles' number list: that one is made anew from
            // every article fetched so far on each call, a walk per chunk over the whole group.
            fetched = ArticleList(F, n);
            if (!fetched) return available;
            std::int64_t addedBefore = available->Count();
            if (searchSession_->GetStatus() == 0) {
                std::int64_t scanStart = F;
                std::int64_t after = fetched->Count();
                if (!foundAny && after > before) {
                    foundAny = true;
                    std::int64_t L = fetched->GetAt(before)->Number();
                    std::int64_t E = readLine_->FirstRunEnd(0);
                    if (optH && E < L - 1) readLine_->Read(E, L - 1);
                    scanStart = L;
                }
                const std::int64_t runEnd = readLine_->FirstRunEnd(0);
                addedThisChunk.clear();
                std::vector<KNntpArticle*> dropped;
                for (std::int64_t i = before; i < after; ++i) {
                    KNntpArticle* a = fetched->GetAt(i);
                    std::int64_t num = a->Number();
                    if (num <= runEnd) continue;
                    if (gap != 0 && readLine_->IsRead(num)) {
                        dropped.push_back(a);  // fetched only because a small gap was bridged
                        continue;
                    }
                    available->Add(num);
                    addedThisChunk.push_back(num);
                    --budgetLeft;
                }
                if (!dropped.empty()) {
                    // This chunk's articles come off the end of the list and the kept ones go
                    // back in order: taking each dropped one out of the middle would move all
                    // behind it, once per article.
                    std::unordered_set<const KNntpArticle*> drop(dropped.begin(), dropped.end());
                    std::vector<std::unique_ptr<KNntpArticle>> tail;
                    while (fetched->Count() > before)
                        tail.push_back(fetched->Release(fetched->Count() - 1));
                    for (auto it = tail.rbegin(); it != tail.rend(); ++it)
                        if (!drop.count(it->get())) fetched->Append(std::move(*it));
                    // the dropped ones are deleted with `tail`
                }
                if (!std::is_sorted(addedThisChunk.begin(), addedThisChunk.end()))
                    std::sort(addedThisChunk.begin(), addedThisChunk.end());
                std::int64_t scanEnd;
                if (available->Count() == 0)
                    scanEnd = scanStart + size;
                else
                    scanEnd = optB ? available->GetAt(available->Count() - 1) : available->GetAt(0);
                // The scan never runs past the chunk: numbers beyond it are the next chunk's.
                scanEnd = std::min(scanEnd, F + n - 1);
                // The numbers rise by one and the chunk's are sorted: one cursor walks both.
                std::size_t addedAt = 0;
                auto addedNow = [&](std::int64_t o) {
                    while (addedAt < addedThisChunk.size() && addedThisChunk[addedAt] < o)
                        ++addedAt;
                    return addedAt < addedThisChunk.size() && addedThisChunk[addedAt] == o;
                };
                for (std::int64_t o = scanStart; o <= scanEnd; ++o) {
                    if (readLine_->IsRead(o)) continue;
                    if (available->Count() == 0) {
                        if (optZ) {
                            badIds.push_back(o);
                        } else {
                            Report("Not Marking Article " + N(o) + " in " + group +
                                   " as Read as None read yet");
                            unavailableIds_->Add(o);
                        }
                    } else if (addedNow(o)) {
                        continue;
                    } else if (optU) {
                        Report("Marking Article " + N(o) + " in " + group +
                               " as Read as unread and unavailable");
                        readLine_->Read(o);
                    } else {
                        Report("Not Marking Article " + N(o) + " in " + group +
                               " as Read which is unread and unavailable");
                        unavailableIds_->Add(o);
                    }
                }
            }
            // This chunk's articles are final now (the bridged read ones are gone): a forward
            // walk threads them at once, in the order Thread would.
            if (threadAsFetched && fetched) {
                for (std::int64_t i = static_cast<std::int64_t>(threadedAsFetched_.size());
                     i < fetched->Count(); ++i) {
                    KNntpArticle* a = fetched->GetAt(i);
                    threadedAsFetched_.push_back(
                        a ? threads_->AddArticle(a, lists.reply, lists.post, lists.part,
                                                 lists.prefix)
                          : nullptr);
                }
            }
            if (mostRecentFirst)
                top = F - 1;
            else
                F += n;
            if (available->Count() == addedBefore)
                size = std::min(size + chunk, std::max<std::int64_t>(budgetLeft, 0)) + 1;
            chunkSize_ = static_cast<std::uint32_t>(std::min<std::int64_t>(size, UINT32_MAX));
            std::int64_t* skip = searchSession_->GetSkipCount();
            if (skip && *skip != 0) {
                stopNoted_ = true;
                --*skip;
            }
        }
    }

    // A walk cut short (a stop, the skip count) can leave the next chunk's reply on its way;
    // it is read off here, before any other command of the session.
    if (searchSession_) searchSession_->DropAhead();

    if (!badIds.empty()) {
        if (available->Count() > 0 || optB) {
            Report("Marking " + N(static_cast<std::int64_t>(badIds.size())) + " Bad Articles in " +
                   group + " as Read");
            std::string collected;
            int inCollection = 0;
            for (std::int64_t id : badIds) {
                if (id > last) {
                    Report("NOT (too new) Marking Bad Article " + N(id) + " in " + group +
                           " as Read");
                    continue;
                }
                readLine_->Read(id);
                collected += (inCollection ? "," : "") + N(id);
                if (++inCollection > 10) {
                    Report("Marking Bad Article " + collected + " in " + group + " as Read");
                    collected.clear();
                    inCollection = 0;
                }
            }
            if (inCollection)
                Report("Marking Bad Article " + collected + " in " + group + " as Read");
        } else {
            Report("Not Marking " + N(static_cast<std::int64_t>(badIds.size())) + " Articles in " +
                   group + " as Read as None read yet");
        }
    }
    if (cb) cb->End();

    if (!badIds.empty()) {
        std::string text = N(static_cast<std::int64_t>(badIds.size())) + " Bad ids: ";
        for (std::int64_t id : badIds) text += N(id) + " ";
        Report(text);
    }
    if (unavailableIds_->Count() > 0) Report(N(unavailableIds_->Count()) + " Unavailable ids");
    if (available->Count() > 0) Report(N(available->Count()) + " Available ids");

    Thread(mostRecentFirst, lists);
    return available;
}

void KNewsGroup::SimulateSubject(KNntpArticle* article) {
    const std::string group = GetName();
    const std::int64_t number = article->Number();
    auto chance = [](int inNinetyNine) { return KNntpSession::RandomInt(1, 99) <= inNinetyNine; };
    std::string subject;
    bool binary = false;
    if (sim_.kind == 1 && sim_.part >= sim_.parts && sim_.file < sim_.files) {
        // The next file of a binary post.
        ++sim_.file;
        sim_.parts = KNntpSession::RandomInt(1, 19);
        sim_.part = 1;
        subject = "Simulate Article Binary Superthread " + group + " " + N(sim_.base) + " (" +
                  N(sim_.file) + " of " + N(sim_.files) + ") [" + N(sim_.part) + "/" +
                  N(sim_.parts) + "]";
        binary = true;
    } else if (sim_.kind == 1 && sim_.part < sim_.parts) {
        ++sim_.part;
        subject =
            (sim_.file == 1 ? "Simulate Article Binary " + group + " " + N(sim_.base) + " " +
                                  N(sim_.file) + " ov " + N(sim_.files)
                            : "Simulate Article Binary Superthread " + group + " " + N(sim_.base) +
                                  " (" + N(sim_.file) + " of " + N(sim_.files) + ")") +
            " [" + N(sim_.part) + "/" + N(sim_.parts) + "]";
        binary = true;
    } else if (sim_.kind == 2 && sim_.message < sim_.messages) {
        ++sim_.message;
        subject = "Re: Simulate Article Text " + std::string(sim_.test ? "(Test) " : "") + group +
                  " Subject (" + N(sim_.messages) + ") " + N(sim_.base);
    } else {
        sim_ = SimPost();
        sim_.base = number;
        if (IsBinaries() && chance(97)) {
            sim_.kind = 1;
            sim_.parts = KNntpSession::RandomInt(1, 19);
            sim_.files = KNntpSession::RandomInt(1, 13);
            sim_.file = 1;
            sim_.part = 1;
            subject = "Simulate Article Binary " + group + " " + N(number) + " 1 ov " +
                      N(sim_.files) + " [1/" + N(sim_.parts) + "]";
            binary = true;
        } else {
            sim_.kind = 2;
            sim_.messages = KNntpSession::RandomInt(1, 14);
            sim_.message = 1;
            sim_.test = chance(85);
            subject = "Simulate Article Text " + std::string(sim_.test ? "(Test) " : "") + group +
                      " Subject (" + N(sim_.messages) + ") " + N(number);
        }
    }
    article->AddHeader("Subject", subject, 1);
    article->AddHeader(
        "Lines", N(binary ? KNntpSession::RandomInt(1, 4999) : KNntpSession::RandomInt(1, 99)), 1);
}

std::int64_t KNewsGroup::Thread(int mostRecentFirst, const ThreadLists& lists) {
    KNntpArticleList* fetched = GetArticles();
    if (!threads_ || !fetched || fetched->Count() == 0) return 0;
    KCB* cb = GetArticlesCallback();
    const std::int64_t count = fetched->Count();
    if (cb) cb->Begin(count);
    const std::int64_t every = cb ? std::max<std::int64_t>(cb->Interval(count), 1) : 1;
    // The articles the walk threaded as they came are the first ones of the list, in order.
    const std::int64_t already =
        mostRecentFirst ? 0
                        : std::min(count, static_cast<std::int64_t>(threadedAsFetched_.size()));
    for (std::int64_t i = 0; i < count; ++i) {
        KNntpArticle* a = fetched->GetAt(mostRecentFirst ? count - 1 - i : i);
        if (!a) continue;
        KNewsThread* t;
        if (i < already) {
            t = threadedAsFetched_[static_cast<std::size_t>(i)];
        } else {
            if (IsSimulated()) SimulateSubject(a);
            t = threads_->AddArticle(a, lists.reply, lists.post, lists.part, lists.prefix);
        }
        if (cb) cb->Event2(i, a, a->Number(), (i + 1) % every == 0 ? t : nullptr);
    }
    threadedAsFetched_.clear();
    threadedAsFetched_.shrink_to_fit();
    if (cb) cb->End();
    return threads_->Count();
}
