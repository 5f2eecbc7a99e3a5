// KNZBFile: an NZB file (the XML description of a binary post by the message ids of its
// segments) read into threads of article records, one thread per "file" element, one record per
// segment, numbered 1, 2, 3 ... across the whole file. The records carry the headers XNews
// needs to fetch the segments: Message-ID, Subject, From, Date, Lines, References, the group
// ("X-Group", private) and "X-NZB-Num", "X-NZB-Groups".
//
// Bad files fail with a reason (GetErrorText) and leave no threads: a file that is not XML or
// is empty, one without an "nzb" element, one with more than kMaxSegments segments.
//
// Ownership: the file owns its thread list, which owns the records; both live until the next
// Load or the file's destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/KXMLFile.h"
#include "search/KNewsThread.h"

class KNZBFile : public KXMLFile {
  public:
    // A bound on what one NZB may hold, far above real posts (a large one has some 100,000).
    static constexpr std::int64_t kMaxSegments = 2000000;

    explicit KNZBFile(const char* path);
    ~KNZBFile() override;

    // 0 on success; 1 when the file does not parse or is not an NZB (GetErrorText says why).
    int Load();
    KThreadList* Threads() { return threads_.get(); }
    std::int64_t ArticleCount() const { return articles_; }
    const std::string& GetErrorText() const { return why_; }

    // The date text of an NZB record: "%a %b %d %Y %H:%M:%S" of seconds since 1970, UTC.
    static std::string DateText(std::int64_t seconds);

  private:
    std::unique_ptr<KThreadList> threads_;
    std::int64_t articles_ = 0;
    std::string why_;
};
