// A small terminal screen for tests: applies the bytes we write (text with
// auto-wrap, CR, LF, cursor up/down, erase to end of screen or line, cursor
// visibility) to a grid, so tests can check what a user would see after
// redraws rather than the bytes that got it there.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.hpp"

class VtScreen {
public:
    VtScreen(int cols, int rows) : cols_(cols), rows_(rows), lines_(static_cast<size_t>(rows)) {}

    void feed(std::string_view bytes) {
        pending_ += bytes;
        size_t i = 0;
        while (i < pending_.size()) {
            const unsigned char c = static_cast<unsigned char>(pending_[i]);
            if (c == 0x1b) {
                const size_t used = escape(i);
                if (used == 0) break;  // unfinished: wait for more
                i += used;
            } else if (c == '\r') {
                col_ = 0;
                wrapPending_ = false;
                ++i;
            } else if (c == '\n') {
                lineFeed();
                ++i;
            } else if (c < 0x20) {
                ++i;
            } else {
                size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                if (i + len > pending_.size()) break;
                put(pending_.substr(i, len));
                i += len;
            }
        }
        pending_.erase(0, i);
    }

    // Every line ever shown, scrolled-off ones first, without trailing spaces.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Row& row : lines_) out.push_back(text(row));
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
    std::string all() const {
        std::string out;
        for (const std::string& line : lines()) out += line + "\n";
        return out;
    }
    int cursorCol() const { return col_; }
    // The cursor's line among lines(), counted from the first ever shown.
    size_t cursorRow() const { return cursorIndex(); }
    std::string cursorLine() const { return text(lines_[cursorIndex()]); }
    bool cursorVisible() const { return cursorVisible_; }
    void resize(int cols) { cols_ = cols; }

private:
    using Row = std::vector<std::string>;  // one glyph per cell, "" behind a wide one

    static std::string text(const Row& row) {
        std::string s;
        for (const std::string& cell : row) s += cell.empty() ? "" : cell;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    size_t cursorIndex() const { return top_ + static_cast<size_t>(row_); }

    void lineFeed() {
        wrapPending_ = false;
        if (row_ + 1 < rows_) {
            ++row_;
        } else {
            lines_.emplace_back();  // scroll: the top line goes into history
            ++top_;
        }
    }

    void put(const std::string& glyph) {
        const int w = std::max<int>(1, static_cast<int>(style::displayWidth(glyph)));
        if (wrapPending_ || col_ + w > cols_) {
            col_ = 0;
            lineFeed();
        }
        Row& row = lines_[cursorIndex()];
        if (row.size() < static_cast<size_t>(col_ + w)) row.resize(col_ + w, " ");
        row[col_] = glyph;
        if (w == 2) row[col_ + 1] = "";
        col_ += w;
        if (col_ >= cols_) {
            col_ = cols_ - 1;
            wrapPending_ = true;
        }
    }

    // Applies the sequence at `i`; returns its length, 0 when unfinished.
    size_t escape(size_t i) {
        if (i + 1 >= pending_.size()) return 0;
        if (pending_[i + 1] != '[') return 2;
        size_t j = i + 2;
        while (j < pending_.size() && (pending_[j] < 0x40 || pending_[j] > 0x7e)) ++j;
        if (j >= pending_.size()) return 0;
        const std::string params = pending_.substr(i + 2, j - i - 2);
        const char final = pending_[j];
        const int n = params.empty() || params[0] == '?' ? 1 : std::max(1, std::atoi(params.c_str()));
        switch (final) {
            case 'A':
                row_ = std::max(0, row_ - n);
                wrapPending_ = false;
                break;
            case 'B':
                row_ = std::min(rows_ - 1, row_ + n);
                wrapPending_ = false;
                break;
            case 'J': {
                Row& row = lines_[cursorIndex()];
                if (row.size() > static_cast<size_t>(col_)) row.resize(col_);
                for (size_t k = cursorIndex() + 1; k < lines_.size(); ++k) lines_[k].clear();
                break;
            }
            case 'K': {
                Row& row = lines_[cursorIndex()];
                if (row.size() > static_cast<size_t>(col_)) row.resize(col_);
                break;
            }
            case 'h':
            case 'l':
                if (params == "?25") cursorVisible_ = final == 'h';
                break;
            default: break;  // colours and modes change nothing we check
        }
        return j - i + 1;
    }

    int cols_;
    int rows_;
    std::vector<Row> lines_;
    size_t top_ = 0;
    int row_ = 0;
    int col_ = 0;
    bool wrapPending_ = false;
    bool cursorVisible_ = true;
    std::string pending_;
};
