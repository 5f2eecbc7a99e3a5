// The console front end's side of the engine's list dialogs (the XNews folder choice and the NZB
// rename offer, foundation/KQuelmAppIF.h SelectFromList): the entries are shown numbered on the
// terminal and the user answers with a number; without a terminal nobody can answer, and the
// first selection is taken as it is.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "foundation/KQuelmAppIF.h"

// One dialog asked on in/out. An empty answer (or the end of the input) takes `selected`; "0"
// cancels (-1); a number from 1 to the count chooses that entry. The entry "NewFolder" then asks
// for the new folder's name (into *entered); with keep given, a "y" keeps the choice. Answers
// are read as lines of at most 1000 characters; anything else is asked again, three times at
// most, then the dialog is cancelled.
std::int64_t AskOnTerminal(std::istream& in, std::ostream& out, const char* title, const char* text,
                           const std::vector<std::string>& entries, std::int64_t selected,
                           std::string* entered, int* keep);
// With keep given, a "0" (cancel) also asks whether to cancel the rest ("y" sets *keep).

// The prompt dialog asked on in/out: an empty answer (or the end of the input) keeps *text, a
// single "-" cancels (0), anything else replaces *text (1). Lines as above.
int AskTextOnTerminal(std::istream& in, std::ostream& out, const char* title, const char* prompt,
                      std::string* text);

// An application interface that answers the list dialogs on the terminal (when standard input
// is one) and forwards everything else to its parent.
class KConsoleChoiceIF : public KQuelmAppIF {
  public:
    explicit KConsoleChoiceIF(KQuelmAppIF* parent = nullptr, bool interactive = false)
        : KQuelmAppIF(parent, "KConsoleChoiceIF"), interactive_(interactive) {}
    // Interactive when standard input and standard error are terminals.
    static bool StdinIsTerminal();

    std::int64_t SelectFromList(const char* title, const char* text,
                                const std::vector<std::string>& entries, std::int64_t selected,
                                std::string* entered, int* keep) override;
    int PromptText(const char* title, const char* prompt, std::string* text) override;

  private:
    bool interactive_;
};
