// The output of a command that sudo runs on a pseudo-terminal, as it arrives:
// the first line (sudo's prompt, or the command's banner) kept apart, the
// terminal's echo of the password masked, and sudo asking again noticed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

// What a pseudo-terminal that ignores ECHO=0 shows of the password written to
// the command, masked in everything printed from the output.
inline constexpr std::string_view kEchoMask = "********";

// What sudo 1.9 says after a refused password, before it asks again: its
// complaint in English and in each language it is translated to.
inline constexpr std::string_view kSudoComplaints[] = {
    "Sorry, try again.", "Perdona pero volvi tentalo.", "Ho sentim, proveu un altre cop.",
    "Je nám líto, zkuste to znovu.", "Beklager, prøv igen.", "Das hat nicht funktioniert, bitte nochmal probieren.",
    "Συγνώμη, δοκιμάστε ξανά.", "Malĝuste, reprovu.", "Lo siento, pruebe otra vez.", "Yritä uudelleen.",
    "Désolé, essayez de nouveau.", "Torne prove.", "Pokušajte ponovo.", "Elnézést, próbálja újra.", "Riprovare.",
    "残念、また試してください。", "თავიდან სცადეთ.", "죄송합니다만, 다시 시도하십시오.", "Feil. Prøv igjen.", "Sorry, probeer het opnieuw.",
    "Niestety, proszę spróbować ponownie.", "Enganou-se, tente de novo.", "Sinto muito, tente novamente.",
    "Încercați din nou.", "Попробуйте ещё раз.", "Prepáčte, skúste to znovu.", "Prosimo, poskusite znova.",
    "Извините, покушајте поново.", "Försök igen.", "Üzgünüm, yeniden deneyin.", "Вибачте, повторіть спробу.",
    "Rất tiếc, hãy thử lại.", "对不起，请重试。", "抱歉，請重試。",
};

// The command's standard output, with the first line kept apart so that the
// result is the rest as it is. Every rule below works on the bytes as they
// arrive, before they reach the JSON reader: the reader is handed the rest,
// echo masked, as soon as no rule needs to see more of it, and for a JSON
// reply reads its long strings on the way (json::IncomingText). The rest
// grows in place and keeps room for the reader's padding, so a document is
// read where it lies and a reply of a gigabyte is held once.
//
// A terminal that ignores ECHO=0 may show the password before anything else:
// then that line and the one after it count as the first line, so that the
// line dropped is still the prompt or banner the command printed first. The
// password is written once, as the command starts, so its echo comes before
// the agent's output: it is masked in the first line (after any colon, ">"
// or "?" and spaces, or alone), else in the line after it (the same,
// followed by a line end, a carriage return, an escape sequence or the end of
// the output), else alone on a later line that only sudo's lines come before,
// followed by a line end. The agent has begun once a line opens a document
// ("{" or "[") or is none of sudo's (see below); from there on its text is
// never taken for the echo. Only the first echo is masked. Until a place is
// ruled out, the few bytes that may still turn out to be the echo are held
// back.
//
// It also watches for sudo refusing the stored password: sudo then says so
// and asks again, and would wait for ever for an answer that never comes.
// The command's first line (after an echo of the password) is its prompt;
// once the password went, the output ending with that same prompt at the
// start of a line means it was asked for again, as long as what came between
// is sudo's: blank lines, the echo and one line of its complaint (one of
// kSudoComplaints, or a line under its name, "sudo: "). Anything else, or a line
// that opens a document, is the agent speaking, and from then on nothing
// counts as a prompt.
class SudoOutput {
public:
    SudoOutput(std::string password, const json::Reading& reading);
    ~SudoOutput();
    SudoOutput(const SudoOutput&) = delete;
    SudoOutput& operator=(const SudoOutput&) = delete;

    void append(std::string_view bytes);

    // The password has been written: a prompt from now on asks again.
    void passwordSent();
    bool promptRepeated() const { return promptRepeated_; }

    // No more output comes: what was held back is decided and handed on.
    void finish();

    // Everything after the first line feed; empty without one. After finish.
    json::IncomingText takeAfterFirstLine() { return std::move(rest_); }

    // The whole output as it came, the echo masked where it was found.
    std::string all() const { return firstLine_ + rest_.received() + held_; }

private:
    void learnPrompt();
    void maskFirstLine();
    void pass(std::string_view bytes, bool ended);
    void handOn(std::string_view bytes);
    std::optional<bool> echoAt(std::string_view s, size_t at, bool lenient, bool ended) const;
    void noteLines(std::string_view bytes, size_t at);
    void agentBegins(size_t at);
    bool lenientPossible() const;
    bool firstRestLineUndecided() const;
    void keepTail(std::string_view bytes);
    void checkRepeat();

    std::string password_;
    std::string firstLine_;
    size_t promptStart_ = 0;  // past an echo that came first
    bool firstLineDone_ = false;
    std::string prompt_;
    bool passwordSent_ = false;
    bool promptRepeated_ = false;

    // The rest as the reader has it, and the bytes held back before it.
    json::IncomingText rest_;
    std::string held_;
    bool echoDone_ = false;  // masked, or no password to look for
    // Where the next byte handed on stands: in the rest's first line, at a
    // line start, and the last byte other than a space in its line (0: none).
    bool firstRestLine_ = true;
    bool lineStart_ = true;
    char lastNonSpace_ = 0;
    size_t handed_ = 0;  // bytes handed on while the echo is looked for

    // Of the raw rest, for the repeated prompt: its size, its last bytes, and
    // the line being read while the agent has not spoken.
    size_t restSize_ = 0;
    std::string tail_;
    std::string line_;  // its first bytes, enough to compare with the password
    size_t lineSize_ = 0;
    bool lineBlank_ = true;
    int lineFirst_ = -1;  // the first two bytes other than a space, tab or CR
    int lineSecond_ = -1;
    size_t lineAt_ = 0;  // where it starts in the rest
    size_t complaints_ = 0;  // lines of sudo's complaint
    bool agentSpoke_ = false;
    size_t agentFrom_ = std::string::npos;  // the line the agent began with, in the rest
    bool firstLineOpens_ = false;  // the first line opens a document
    bool firstRestLineOpens_ = false;  // the line after it does
};
