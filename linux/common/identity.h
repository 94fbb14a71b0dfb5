// What desktops know the program by, wherever it shows itself: windows,
// dialogs, the sound stream, the media controls and the screen saver's hold.
#pragma once

// Its name, as people read it, and the class of all its windows (the
// desktop entry's StartupWMClass).
inline constexpr char kProgramName[] = "Tolvenik";
// The desktop entry's id, which is its icon's name and the Wayland app_id.
inline constexpr char kDesktopEntryId[] = "org.tolvenik.tolvenik";
