// KMailArticleList: a mail client's mailbox file whose messages are separated by lines beginning
// "From - " (the form that saving matches writes), kept as articles; the caller may remove some
// and write the file back. Write replaces the file atomically (temporary file in the same
// folder, flush, rename), so a reader sees the old mailbox or the new one, never a mix. The
// messages that stay are written back with the bytes they were read with (plus the separator
// line that ended them, as the header "X-Qlm-FromTerm"); changes made to a message's fields
// through GetArticle are therefore not written.
//
// Ownership: the list owns its articles; an article pointer from GetArticle stays valid until it
// is removed with destroy, or the list is destroyed.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/KFile.h"
#include "foundation/KList.h"
#include "nntp/KNntpArticle.h"

class KMailArticleList : public KFile {
  public:
    static constexpr const char* kSeparator = "From - ";

    // The line that starts a message: "From - " and the local time in the form of ctime
    // ("From - Fri Dec 25 02:39:56 2026") and CR LF. The date is what lets mbox readers (mutt,
    // formail, Python's mailbox) tell a separator from a body line; our own reader needs only
    // the "From - " in front.
    static std::string SeparatorLine(std::time_t when);
    static std::string SeparatorLine();  // now

    // readOnly non-zero: the file is opened for reading only and Write refuses; zero: read-write,
    // denying other writers while the list holds it open.
    KMailArticleList(const char* path, int loadNow = 0, int readOnly = 0);
    ~KMailArticleList() override;

    // 0, or 3 when already loaded; 1 when the file exists but could not be opened or read to its
    // end (a read error in the middle): the list then holds what was read, and Write refuses,
    // because writing it would cut off the messages that could not be read.
    int Load();
    // The file exists but was not read whole (see Load).
    bool IsUnreadable() const { return unreadable_; }
    std::int64_t ArticleCount() const { return articles_ ? articles_->Count() : 0; }
    KNntpArticle* GetArticle(std::int64_t index) {
        return articles_ ? articles_->GetAt(index) : nullptr;
    }
    // 0, or -1 when not loaded or the article is not in the list. Without destroy the caller
    // owns the article afterwards.
    int RemoveArticle(KNntpArticle* article, int destroy);
    // 0; 1 when read only, not loaded, not read whole, or the file could not be replaced (it is
    // left whole). Each message is written after the separator that opened it when that one
    // carries a date, else after a new SeparatorLine().
    int Write();
    // The file's own byte write stays callable beside the whole-list Write above.
    using KFile::Write;

  private:
    std::unique_ptr<KDTmplList<KNntpArticle>> articles_;
    // The exact text of each message as read (the article reader trims lines and splits folded
    // headers): Write puts it back as it was, so a rewrite changes only what was removed.
    std::unordered_map<const KNntpArticle*, std::string> raw_;
    // The separator line each message was opened by, as read (without its line end).
    std::unordered_map<const KNntpArticle*, std::string> opening_;
    int readOnly_;
    bool unreadable_ = false;
};
