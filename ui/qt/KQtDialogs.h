// The two modal dialogs of the desktop: the select dialog (a list of items to tick, or a new
// name) and the prompt dialog (one line of text). The controller's kills, the NZB import and
// the folder choice ask through them.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class KPropertyList;
class KPropertyListList;

class KSelectDialog : public QDialog {
    Q_OBJECT
  public:
    enum Button { kOk = 0, kCancel = 1, kOkAll = 2, kCancelAll = 3 };

    explicit KSelectDialog(QWidget* parent = nullptr);
    void SetPrompt(const QString& text);
    // One row per item, showing its "Name"; preselect (may be null) is ticked. The items stay
    // the caller's and must outlive the dialog's answer.
    void SetItems(KPropertyListList* items, KPropertyList* preselect);
    // The same with plain names; preselect is an index or -1.
    void SetNames(const std::vector<std::string>& names, int preselect);

    // After exec: the button that ended the dialog, and whether it was an "All" button.
    Button Answer() const { return answer_; }
    bool AllFlag() const { return answer_ == kOkAll || answer_ == kCancelAll; }
    // The answer as the callers take it. OK (or OK All): the ticked rows' indices, last row
    // first; with "New:" ticked instead the index of the item whose "Name" equals the typed text,
    // or -1 with NewName() the text when no item has it. Cancel: empty.
    std::vector<int> AnsweredRows() const;
    bool NewChecked() const;
    std::string NewName() const;
    // The answered items of SetItems: the listed ones, or one new item named by the typed text
    // (owned by *created). Empty on Cancel.
    std::vector<KPropertyList*> AnsweredItems(std::unique_ptr<KPropertyList>* created) const;

    QListWidget* List() const { return list_; }
    QCheckBox* NewCheck() const { return newCheck_; }
    QLineEdit* NewEdit() const { return newEdit_; }
    QPushButton* ButtonOf(Button b) const { return buttons_[b]; }
    QLabel* Prompt() const { return prompt_; }

  private:
    void Finish(Button b);
    void NewToggled(bool on);

    QLabel* prompt_ = nullptr;
    QListWidget* list_ = nullptr;
    QCheckBox* newCheck_ = nullptr;
    QLineEdit* newEdit_ = nullptr;
    QPushButton* buttons_[4] = {};
    Button answer_ = kCancel;
    KPropertyListList* items_ = nullptr;
    std::vector<std::string> names_;
};

class KPromptDialog : public QDialog {
    Q_OBJECT
  public:
    explicit KPromptDialog(QWidget* parent = nullptr);
    void SetPrompt(const QString& text);
    void SetText(const QString& text);
    // The edited text after OK, "" after Cancel.
    std::string Result() const;
    QLineEdit* Edit() const { return edit_; }
    QLabel* Prompt() const { return prompt_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }

  private:
    QLabel* prompt_ = nullptr;
    QLineEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
