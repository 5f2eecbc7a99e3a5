// The score file: the searches exported as scoring blocks for a newsreader. Build writes it
// when asked to and some section names "OutputScoreFile"; nothing here reads it back.
#pragma once

#include <string>

class KNewsSearchFile;

// The text of the score file for the searches of file's session (the kill search is not among
// them), with the head line's date and time taken from now.
std::string ScoreFileText(KNewsSearchFile* file);
// Writes ScoreFileText to the path of the first "OutputScoreFile" (token-expanded). The file is
// replaced whole (temporary file, rename), so a reader never sees half of it. 0; 1 when there
// is no path or the file cannot be written (nothing is changed then).
int WriteScoreFile(KNewsSearchFile* file);
