// What the mover writes: messages by verbosity level to standard output, the
// system's error texts and times as text.
#pragma once

#include <atomic>

#include "Text.h"

// The level in force: 3 until the options have been parsed.
extern std::atomic<int> verbosity;

constexpr int kErrors = 2;       // failures and the success line
constexpr int kStatus = 3;       // status lines
constexpr int kDiagnostics = 4;  // traces

// Writes the text in the OEM code page to standard output, through a plain
// file write so output may go to a file or a pipe. A failed write raises
// CTWMoveException.
void WriteOut(const WString& text);
// Whether messages of `level` are written now: the per-file traces are built
// only when they are.
inline bool Shown(int level) { return verbosity.load() >= level; }
// The message and a line break, when `verbosity` is at least `level`.
void Say(int level, const WString& message);

// "<system message> (Error number <code>)", or "Error <code>".
WString ErrorText(DWORD code);

// "yyyy-MM-dd<separator>HH:mm:ss", from UTC, converted to local time when asked.
WString FormatTime(const SYSTEMTIME& time, const WString& separator, bool local);
