/*
 * Builds two modal-style Qt dialogs: one picks rows from a checkable list or takes a newly typed
 * name, the other edits a single line of text. In the first, the caller fills the list, a button
 * click stores which of the four buttons ended the dialog, and the answer methods then turn that
 * button, the check marks and the typed name into row numbers or property lists. Row numbers index
 * the list widget, the stored names and the caller's items alike, so the three must stay in the
 * same order.
 */
#include "ui/qt/KQtDialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/KPropertyList.h"
#include "ui/qt/KQtText.h"

KSelectDialog::KSelectDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Select ...");
    if (parent) setWindowIcon(parent->window()->windowIcon());
    auto* layout = new QVBoxLayout(this);
    prompt_ = new QLabel(this);
    prompt_->setWordWrap(true);
    layout->addWidget(prompt_);
    auto* listLabel = new QLabel("Folders && Queues:", this);
    layout->addWidget(listLabel);
    list_ = new QListWidget(this);
    // With a buddy set, QLabel treats "&" as a mnemonic marker, which is why the text doubles it
    // to show one.
    listLabel->setBuddy(list_);
    layout->addWidget(list_);
    auto* newRow = new QHBoxLayout;
    newCheck_ = new QCheckBox("New:", this);
    newEdit_ = new QLineEdit(this);
    newEdit_->setEnabled(false);
    newRow->addWidget(newCheck_);
    newRow->addWidget(newEdit_);
    layout->addLayout(newRow);
    auto* buttons = new QHBoxLayout;
    const char* names[4] = {"OK", "Cancel", "OK All", "Cancel All"};
    for (int i = 0; i < 4; ++i) {
        buttons_[i] = new QPushButton(names[i], this);
        buttons->addWidget(buttons_[i]);
        // The loop index is cast to Button, so the order of the captions must match the enum's
        // values; i is captured by value because the click comes after the loop has ended.
        connect(buttons_[i], &QPushButton::clicked, this, [this, i] { Finish(static_cast<Button>(i)); });
    }
    buttons_[kOk]->setDefault(true);
    layout->addLayout(buttons);
    connect(newCheck_, &QCheckBox::toggled, this, &KSelectDialog::NewToggled);
}

void KSelectDialog::SetPrompt(const QString& text) {
    prompt_->setText(text);
}

void KSelectDialog::NewToggled(bool on) {
    newEdit_->setEnabled(on);
    // Check marks survive while the list is disabled; AnsweredRows ignores them as long as "New:"
    // is checked.
    list_->setEnabled(!on);
    if (on) newEdit_->setFocus();
}

void KSelectDialog::SetNames(const std::vector<std::string>& names, int preselect) {
    names_ = names;
    list_->clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto* item = new QListWidgetItem(ToQ(names[i]), list_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(static_cast<int>(i) == preselect ? Qt::Checked : Qt::Unchecked);
        if (static_cast<int>(i) == preselect) list_->setCurrentItem(item);
    }
}

void KSelectDialog::SetItems(KPropertyListList* items, KPropertyList* preselect) {
    items_ = items;
    std::vector<std::string> names;
    int pre = -1;
    if (items) {
        for (std::int64_t i = 0; i < items->Count(); ++i) {
            KPropertyList* p = items->GetAt(i);
            const char* n = p ? p->GetProperty("Name") : nullptr;
            // An entry without a name still takes a row, as an empty text, so that row i stays
            // item i.
            names.emplace_back(n ? n : "");
            if (p && p == preselect) pre = static_cast<int>(i);
        }
    }
    SetNames(names, pre);
}

void KSelectDialog::Finish(Button b) {
    // Stored before the dialog closes, since accept() and reject() alone cannot tell "OK" from "OK
    // All".
    answer_ = b;
    if (b == kOk || b == kOkAll)
        accept();
    else
        reject();
}

bool KSelectDialog::NewChecked() const {
    return newCheck_->isChecked();
}

std::string KSelectDialog::NewName() const {
    return FromQ(newEdit_->text());
}

// A typed name wins over the check marks: an exact, case-sensitive match gives the first row of
// that name, any other text gives -1. Otherwise checked rows come last first: rows 0, 2 and 5 give
// 5, 2, 0.
std::vector<int> KSelectDialog::AnsweredRows() const {
    std::vector<int> out;
    if (answer_ != kOk && answer_ != kOkAll) return out;
    if (NewChecked()) {
        std::string typed = NewName();
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == typed) {
                out.push_back(static_cast<int>(i));
                return out;
            }
        out.push_back(-1);
        return out;
    }
    for (int i = list_->count() - 1; i >= 0; --i)
        if (list_->item(i)->checkState() == Qt::Checked) out.push_back(i);
    return out;
}

std::vector<KPropertyList*> KSelectDialog::AnsweredItems(
    std::unique_ptr<KPropertyList>* created) const {
    std::vector<KPropertyList*> out;
    for (int row : AnsweredRows()) {
        if (row < 0) {
            auto item = std::make_unique<KPropertyList>(NewName().c_str());
            item->SetProperty("Name", NewName().c_str());
            // The raw pointer is taken before the move empties item; the caller's created then
            // owns the object, while existing items stay owned elsewhere.
            out.push_back(item.get());
            if (created) *created = std::move(item);
        } else if (items_ && row < items_->Count()) {
            out.push_back(items_->GetAt(row));
        }
    }
    return out;
}

KPromptDialog::KPromptDialog(QWidget* parent) : QDialog(parent) {
    if (parent) setWindowIcon(parent->window()->windowIcon());
    auto* layout = new QVBoxLayout(this);
    prompt_ = new QLabel(this);
    edit_ = new QLineEdit(this);
    layout->addWidget(prompt_);
    layout->addWidget(edit_);
    auto* buttons = new QHBoxLayout;
    ok_ = new QPushButton("OK", this);
    cancel_ = new QPushButton("Cancel", this);
    ok_->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void KPromptDialog::SetPrompt(const QString& text) {
    prompt_->setText(text);
}

void KPromptDialog::SetText(const QString& text) {
    edit_->setText(text);
    // Selected so that typing replaces the proposed text.
    edit_->selectAll();
}

// Cancelling and accepting an empty line both give an empty string; only the dialog's result code
// separates them.
std::string KPromptDialog::Result() const {
    return result() == QDialog::Accepted ? FromQ(edit_->text()) : std::string();
}
