// The resource script as twrc reads it: tokens after the preprocessing that
// rc.exe does itself (#include, #define, #undef, #if, #ifdef, #ifndef, #elif,
// #else, #endif), and the number expressions of ids and styles.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rc {

struct Token {
    enum Kind { Word, Number, Text, Punct, End } kind;
    std::string text;  // a Text token holds its characters without the quotes, escapes resolved
    long value = 0;    // of a Number
    std::string where;  // "file:line", for messages
};

[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail(const Token& at, const std::string& what);

class Script {
public:
    // `defines` are the -D NAME[=VALUE] of the command line; `dirs` are
    // searched after the including file's folder for headers, and after the
    // script's folder for the files that resources name.
    Script(const std::string& path, std::vector<std::string> dirs, const std::map<std::string, std::string>& defines);

    // The script's tokens with macros replaced, ending with an End token.
    const std::vector<Token>& tokens() const { return tokens_; }
    // The path of a file a resource names, or fails.
    std::string findFile(const Token& name) const;
    // Every file the script's output depends on: the script, the headers it
    // read and the files its resources named (for the build's dependencies).
    const std::vector<std::string>& inputs() const { return inputs_; }
    // A number expression at tokens()[*at]: numbers, the window-style and
    // dialog-id names of the Windows headers, | + - & ~, parentheses, and NOT
    // (which clears its bits from `base`, the statement's default style).
    long evaluate(size_t* at, long base = 0) const;

private:
    void read(const std::string& path, bool header);
    void directive(const std::string& text, const std::string& folder, const std::string& where, bool header);
    bool condition(const std::string& cond, const std::string& where);
    std::vector<Token> tokenize(const std::string& text, const std::string& where, int depth = 0) const;
    long expression(const std::vector<Token>& t, size_t* at, long base) const;
    long operand(const std::vector<Token>& t, size_t* at) const;

    std::string folder_;
    std::vector<std::string> dirs_;
    std::map<std::string, std::string> macros_;
    // One entry per open #if: whether its lines are read, and whether one of
    // its branches has been taken.
    struct Branch {
        bool reading;
        bool taken;
    };
    std::vector<Branch> branches_;
    std::vector<Token> tokens_;
    mutable std::vector<std::string> inputs_;
};

}  // namespace rc
