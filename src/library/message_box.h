// The platform's modal message box, the library's only user interface.
#pragma once

namespace plexa {

using MessageBoxFunction = void (*)(void *owner, const char *text, const char *caption, unsigned style);

// Shows the box and returns when it is dismissed; its result is not used.
void show_message_box(void *owner, const char *text, const char *caption, unsigned style);

// Replaces the platform's box, for tests; null restores it.
void set_message_box(MessageBoxFunction box);

} // namespace plexa
