// The widget-free list view and the settings lock.
#include "app/KMatchRows.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "search/KNewsThread.h"

namespace {

// The Matched list's columns by index, as the header names the rows show.
const char* const kColumnHeaders[] = {nullptr,  "X-Qlm-MatchTime", "Subject", "From",
                                      "X-Qlm-MatchPattern", "Lines", "X-Group", "Number",
                                      "Date",     "X-Qlm-Profile"};

}  // namespace

// Costs one row move per place the gap travels. With slots A B _ _ C D (gapAt_ 2, gapLength_ 2),
// MoveGap(3) puts C in slot 2 and empties slot 4, giving A B C _ _ D. Vacated slots are reset to
// empty rows, so the gap holds no stale text, thread pointer or selection mark.
void KMatchRows::MoveGap(std::size_t row) {
    if (gapLength_ == 0) {
        gapAt_ = row;
        return;
    }
    while (gapAt_ > row) {  // the rows just before the gap go behind it
        --gapAt_;
        rows_[gapAt_ + gapLength_] = std::move(rows_[gapAt_]);
        rows_[gapAt_] = Row();
    }
    while (gapAt_ < row) {  // the rows just behind the gap come before it
        rows_[gapAt_] = std::move(rows_[gapAt_ + gapLength_]);
        rows_[gapAt_ + gapLength_] = Row();
        ++gapAt_;
    }
}

void KMatchRows::Fill(KThreadList* list) {
    rows_.clear();
    gapAt_ = gapLength_ = 0;
    selectedCount_ = 0;
    if (!list) return;
    rows_.reserve(static_cast<std::size_t>(list->Count()));
    for (std::int64_t i = 0; i < list->Count(); ++i) {
        Row r;
        // The number is fixed when the list is filled: after row 0 is deleted, the new first row
        // still reads "2".
        r.text = std::to_string(i + 1);
        r.data = list->GetAt(i);
        rows_.push_back(std::move(r));
    }
}

// A row outside the list is appended, and the answer is the index really used. While a gap exists
// the new row takes its first slot, so the vector does not grow.
std::int64_t KMatchRows::InsertRow(std::int64_t row, const char* text, void* data, int icon) {
    Row r;
    r.text = text ? text : "";
    r.data = data;
    r.icon = icon;
    if (row < 0 || row >= RowCount()) row = RowCount();
    if (gapLength_ == 0) {
        rows_.insert(rows_.begin() + row, std::move(r));
        return row;
    }
    MoveGap(static_cast<std::size_t>(row));
    rows_[gapAt_] = std::move(r);
    ++gapAt_;
    --gapLength_;
    return row;
}

void KMatchRows::DeleteRow(std::int64_t row) {
    if (row < 0 || row >= RowCount()) return;
    // The count is corrected while the mark can still be read, before the slot is cleared below.
    if (At(row).selected) --selectedCount_;
    // The gap is brought to start right behind the row, then widened down over it. Deleting row 5
    // and then row 4 moves nothing the second time, because the gap already starts at 5.
    MoveGap(static_cast<std::size_t>(row) + 1);
    rows_[static_cast<std::size_t>(row)] = Row();
    gapAt_ = static_cast<std::size_t>(row);
    ++gapLength_;
}

void KMatchRows::DeleteAllRows() {
    rows_.clear();
    gapAt_ = gapLength_ = 0;
    selectedCount_ = 0;
}

void KMatchRows::SetRowText(std::int64_t row, int column, const char* text) {
    if (row < 0 || row >= RowCount() || column < 0) return;
    Row& r = At(row);
    if (column == 0) {
        r.text = text ? text : "";
        return;
    }
    // Columns skipped by the resize stay empty, which RowText takes as not set and answers from
    // the thread instead.
    if (r.columns.size() <= static_cast<std::size_t>(column)) r.columns.resize(column + 1);
    r.columns[column] = text ? text : "";
}

const char* KMatchRows::RowText(std::int64_t row, int column) {
    if (row < 0 || row >= RowCount() || column < 0) return "";
    Row& r = At(row);
    if (column == 0) return r.text.c_str();
    if (static_cast<std::size_t>(column) < r.columns.size() && !r.columns[column].empty())
        return r.columns[column].c_str();
    if (column >= static_cast<int>(std::size(kColumnHeaders)) || !r.data) return "";
    // This reads the thread behind r.data, so it must still exist. The text is kept in text_
    // because the returned pointer has to outlive this call.
    text_ = static_cast<KNewsThread*>(r.data)->ColumnText(kColumnHeaders[column]);
    return text_.c_str();
}

void KMatchRows::SetRowIcon(std::int64_t row, int icon) {
    if (row >= 0 && row < RowCount()) At(row).icon = icon;
}

int KMatchRows::RowIcon(std::int64_t row) const {
    // The row count is worked out again here because RowCount() is not const.
    return row >= 0 && row < static_cast<std::int64_t>(rows_.size() - gapLength_) ? At(row).icon
                                                                                 : 0;
}

void* KMatchRows::RowData(std::int64_t row) {
    return row >= 0 && row < RowCount() ? At(row).data : nullptr;
}

void KMatchRows::SetRowData(std::int64_t row, void* data) {
    if (row >= 0 && row < RowCount()) At(row).data = data;
}

std::int64_t KMatchRows::FindRowByData(const void* data) {
    for (std::int64_t i = 0; i < RowCount(); ++i)
        if (At(i).data == data) return i;
    return -1;
}

std::vector<std::int64_t> KMatchRows::SelectedRows() {
    std::vector<std::int64_t> out;
    // The count spares the walk over the rows when nothing is selected.
    if (selectedCount_ == 0) return out;
    out.reserve(static_cast<std::size_t>(selectedCount_));
    for (std::int64_t i = 0; i < RowCount(); ++i)
        if (At(i).selected) out.push_back(i);
    return out;
}

void KMatchRows::SelectRow(std::int64_t row, bool select, bool) {
    if (row < 0 || row >= RowCount()) return;
    Row& r = At(row);
    // The count changes only when the mark does, so selecting a row twice counts it once.
    if (r.selected != select) selectedCount_ += select ? 1 : -1;
    r.selected = select;
}

void KMatchRows::ClearSelection() {
    for (Row& r : rows_) r.selected = false;  // the gap's rows are empty rows
    selectedCount_ = 0;
}

// On failure *rows may already hold the indexes of earlier arguments, so a caller should use it
// only after true.
bool ParseRowNumbers(const std::vector<std::string>& args, std::int64_t count,
                     std::vector<std::int64_t>* rows, std::string* why) {
    rows->clear();
    auto number = [](const std::string& s, std::int64_t* n) {
        // Eighteen digits always fit in 64 bits, so stoll below cannot overflow.
        if (s.empty() || s.size() > 18) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        *n = std::stoll(s);
        return true;
    };
    for (const std::string& a : args) {
        std::int64_t lo = 0, hi = 0;
        // The text is cut at the first dash: "-3" fails on its empty left part and "3-7-9" on the
        // dash left in "7-9". A single number becomes a range of one.
        std::size_t dash = a.find('-');
        bool ok = dash == std::string::npos
                      ? number(a, &lo) && (hi = lo, true)
                      : number(a.substr(0, dash), &lo) && number(a.substr(dash + 1), &hi);
        if (!ok) {
            *why = "not a row number: \"" + a + "\"";
            return false;
        }
        // Checking the bounds before the expansion keeps each argument to at most count indexes; a
        // reversed range such as "7-3" is refused.
        if (lo < 1 || hi > count || lo > hi) {
            *why = "row " + a + " is not between 1 and " + std::to_string(count);
            return false;
        }
        for (std::int64_t r = lo; r <= hi; ++r) rows->push_back(r - 1);
    }
    // unique drops only neighbouring repeats, so the sort must come first: "4" and "3-5" give 3,
    // 2, 3, 4 and end as 2, 3, 4.
    std::sort(rows->begin(), rows->end());
    rows->erase(std::unique(rows->begin(), rows->end()), rows->end());
    return true;
}

// ---------------------------------------------------------------------------------------------
// KSettingsLock

std::string KSettingsLock::LockPath(const std::string& settingsPath) {
    return settingsPath + ".lock";
}

std::unique_ptr<KSettingsLock> KSettingsLock::Acquire(const std::string& settingsPath,
                                                      std::string* why) {
    std::string path = LockPath(settingsPath);
    // The file is not truncated on opening, since another process may hold the lock and its id is
    // still to be read. O_CLOEXEC keeps the descriptor out of programs started later, which would
    // otherwise keep the lock held.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (why) *why = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved now because pread and close may change it before the message is built.
        int err = errno;
        std::string holder;
        char buf[32] = {};
        // Reading one byte less than the buffer leaves a terminating zero, as holder is assigned
        // from a C string.
        if (::pread(fd, buf, sizeof buf - 1, 0) > 0) {
            holder = buf;
            while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
                holder.pop_back();
        }
        ::close(fd);
        if (why) {
            if (err == EWOULDBLOCK)
                *why = settingsPath + " is in use by " +
                       (holder.empty() ? std::string("another process")
                                       : "process " + holder) +
                       " (lock " + path + ")";
            else
                *why = "cannot lock " + path + ": " + std::strerror(err);
        }
        return nullptr;
    }
    // The holder's process id, for the message of those who are refused.
    std::string pid = std::to_string(::getpid()) + "\n";
    // Emptying the file first keeps digits of a longer old id from trailing a shorter new one. A
    // failure here is ignored: the lock is already held and the id serves only the message.
    if (::ftruncate(fd, 0) == 0) {
        ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)n;
    }
    return std::unique_ptr<KSettingsLock>(new KSettingsLock(fd));
}

KSettingsLock::~KSettingsLock() {
    // Closing the descriptor gives up the flock, and the kernel does the same when the process
    // ends. The lock file itself stays on disk, so its presence alone does not mean that the lock
    // is held.
    if (fd_ >= 0) ::close(fd_);
}
