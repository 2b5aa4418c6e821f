/*
 * Shows a message through a replaceable function pointer that starts at the platform's own box. On
 * Windows that is MessageBoxA; elsewhere the text is measured first and then printed in a frame on
 * standard error, without waiting for the user.
 */
#include "library/message_box.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdio>
#include <cstring>
#endif

namespace plexa {
namespace {

#if defined(_WIN32)

void platform_box(void *owner, const char *text, const char *caption, unsigned style) {
    MessageBoxA(static_cast<HWND>(owner), text, caption, style);
}

#else

// The two extra dashes cover the spaces that print_row puts beside the text.
void print_rule(std::size_t width) {
    std::fputc('+', stderr);
    for (std::size_t i = 0; i < width + 2; ++i) std::fputc('-', stderr);
    std::fputs("+\n", stderr);
}

// The line need not end at length, hence the precision. The width must be at least length, or the
// padding would turn negative.
void print_row(const char *line, std::size_t length, std::size_t width) {
    std::fprintf(stderr, "| %.*s%*s |\n", static_cast<int>(length), line, static_cast<int>(width - length), "");
}

// No such box exists here: the caption and the text go to standard error,
// framed, one row per line of the text.
void platform_box(void *, const char *text, const char *caption, unsigned) {
    std::size_t width = std::strlen(caption);
    for (const char *line = text; *line;) {
        const std::size_t length = std::strcspn(line, "\n");
        if (length > width) width = length;
        // Steps over the newline if there is one; at the terminator it adds 0 and the loop ends. A
        // final newline therefore adds no empty row.
        line += length + (line[length] == '\n');
    }
    print_rule(width);
    print_row(caption, std::strlen(caption), width);
    print_rule(width);
    for (const char *line = text; *line;) {
        const std::size_t length = std::strcspn(line, "\n");
        print_row(line, length, width);
        line += length + (line[length] == '\n');
    }
    print_rule(width);
}

#endif

MessageBoxFunction current = platform_box;

} // namespace

void show_message_box(void *owner, const char *text, const char *caption, unsigned style) {
    current(owner, text, caption, style);
}

void set_message_box(MessageBoxFunction box) { current = box ? box : platform_box; }

} // namespace plexa
