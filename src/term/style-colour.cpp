// Colours: the colour level the environment allows, and the SGR sequence
// that opens a style at that level.
#include "term/style-internal.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace style {
namespace detail {
namespace {

// Picks a colour level from the environment and turns a style into the escape sequence that opens
// it at that level. decideColorLevel makes the first choice; openSequence then joins bold with the
// code foregroundCode derives from "#rrggbb" or a decimal palette index. A colour the level can't
// express is swapped for the nearest one by squared RGB distance. The functions keep no state
// beyond constant tables, and an empty string means "leave the text plain".
struct Rgb {
    int r, g, b;
};

// Left squared because only comparisons use it; the largest value, 3 * 255 * 255 = 195075, fits an
// int.
int distance2(Rgb a, Rgb b) {
    const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// xterm's default values for the 16 basic colours.
constexpr std::array<Rgb, 16> kBasic = {{
    {0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0},
    {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
    {127, 127, 127}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
    {92, 92, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// RGB of a palette index from 16 up: the 6x6x6 cube, then the grey ramp.
Rgb paletteRgb(int index) {
    if (index < 16) return kBasic[static_cast<size_t>(index)];
    if (index < 232) {
        // Base-6 digits give red, green and blue: 208 becomes 192, digits 5, 2, 0, hence (255,
        // 135, 0).
        const int i = index - 16;
        return {kCubeLevels[static_cast<size_t>(i / 36)], kCubeLevels[static_cast<size_t>(i / 6 % 6)],
                kCubeLevels[static_cast<size_t>(i % 6)]};
    }
    const int grey = 8 + 10 * (index - 232);
    return {grey, grey, grey};
}

int nearestBasic(Rgb c) {
    int best = 0;
    for (int i = 1; i < 16; ++i)
        if (distance2(c, kBasic[static_cast<size_t>(i)]) < distance2(c, kBasic[static_cast<size_t>(best)])) best = i;
    return best;
}

// Nearest colour among the cube (16-231) and the grey ramp (232-255). The
// distance is separable per channel, so the cube's best is the nearest level
// of each channel.
int nearest256(Rgb c) {
    auto level = [](int v) {
        size_t best = 0;
        // A tie keeps the lower level: 115 lies 20 from both 95 and 135 and yields 1.
        for (size_t i = 1; i < kCubeLevels.size(); ++i)
            if (std::abs(v - kCubeLevels[i]) < std::abs(v - kCubeLevels[best])) best = i;
        return static_cast<int>(best);
    };
    const int cube = 16 + 36 * level(c.r) + 6 * level(c.g) + level(c.b);
    int grey = 232;
    for (int i = 233; i < 256; ++i)
        if (distance2(c, paletteRgb(i)) < distance2(c, paletteRgb(grey))) grey = i;
    // The cube wins ties. For #808080 its best is 135 per channel, distance 147, while grey 244 is
    // exactly 128, so 244 is returned.
    return distance2(c, paletteRgb(grey)) < distance2(c, paletteRgb(cube)) ? grey : cube;
}

std::string basicCode(int index) { return std::to_string(index < 8 ? 30 + index : 90 + index - 8); }

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The foreground part of the attribute codes; empty when the colour is unset
// or not one we understand.
std::string foregroundCode(std::string_view fg, ColorLevel level) {
    if (fg.size() == 7 && fg[0] == '#') {
        int v[6];
        // One bad digit rejects the whole colour.
        for (size_t i = 0; i < 6; ++i)
            if ((v[i] = hexDigit(fg[i + 1])) < 0) return {};
        const Rgb c{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
        switch (level) {
            case ColorLevel::TrueColor:
                return "38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
            case ColorLevel::Ansi256: return "38;5;" + std::to_string(nearest256(c));
            case ColorLevel::Ansi16: return basicCode(nearestBasic(c));
            case ColorLevel::None: return {};
        }
        return {};
    }
    // Digits only, three at most, so signs and spaces are refused and atoi can't overflow.
    if (fg.empty() || fg.size() > 3 || !std::all_of(fg.begin(), fg.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return {};
    const int index = std::atoi(std::string(fg).c_str());
    if (index > 255 || level == ColorLevel::None) return {};
    // Basic colours keep their short codes even at the higher levels, so the terminal's own
    // palette decides their shade.
    if (index < 16) return basicCode(index);
    // 208 is (255, 135, 0), closest to basic colour 3, giving "33".
    if (level == ColorLevel::Ansi16) return basicCode(nearestBasic(paletteRgb(index)));
    return "38;5;" + std::to_string(index);
}

}  // namespace

std::string openSequence(const Style& s, ColorLevel level) {
    // At this level bold is dropped too, not just the colour.
    if (level == ColorLevel::None) return {};
    std::string codes = s.bold ? "1" : "";
    const std::string fg = foregroundCode(s.foreground, level);
    if (!fg.empty()) {
        if (!codes.empty()) codes += ';';
        codes += fg;
    }
    // Must stay empty: "ESC[m" would itself be a reset, and Frame in style.cpp tests for empty to
    // skip the closing reset.
    if (codes.empty()) return {};
    return "\x1b[" + codes + "m";
}

}  // namespace detail

ColorLevel decideColorLevel(const Environment& env) {
    auto nonEmpty = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    // Checked first, so a non-empty noColor beats even a forced setting.
    if (nonEmpty(env.noColor)) return ColorLevel::None;
    const bool forced = nonEmpty(env.cliColorForce) && *env.cliColorForce != "0";
    if (env.cliColor && *env.cliColor == "0" && !forced) return ColorLevel::None;

    ColorLevel terminal = ColorLevel::None;
    if (env.stdoutIsTerminal && !nonEmpty(env.ci)) {
        if (env.windowsConsole) {
            if (env.conEmuAnsi && *env.conEmuAnsi == "ON") {
                terminal = ColorLevel::TrueColor;
            } else if (env.windowsBuild > 14930) {
                terminal = ColorLevel::TrueColor;
            } else if (env.windowsBuild > 10585) {
                terminal = ColorLevel::Ansi256;
            } else if (env.ansicon) {
                const std::string& v = env.ansiconVer.value_or("");
                // Under ten digits keeps stol within a 32-bit long; anything else counts as no
                // number and gets Ansi16.
                const bool number = !v.empty() && v.size() < 10 &&
                                    std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
                terminal = number && std::stol(v) >= 181 ? ColorLevel::Ansi256 : ColorLevel::Ansi16;
            }
        } else {
            const std::string colorTerm = env.colorTerm.value_or("");
            const std::string term = env.term.value_or("");
            if (colorTerm == "truecolor" || colorTerm == "24bit")
                terminal = ColorLevel::TrueColor;
            else if (term.find("256color") != std::string::npos)
                terminal = ColorLevel::Ansi256;
            else if (term.empty() || term == "dumb")
                terminal = ColorLevel::None;
            else
                terminal = ColorLevel::Ansi16;
        }
    }
    // Forcing only lifts None to Ansi16, for example when output is piped; a better detected level
    // stands.
    if (terminal == ColorLevel::None && forced) return ColorLevel::Ansi16;
    return terminal;
}

}  // namespace style
