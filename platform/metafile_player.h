// The metafile player: the part of TMetafile that draws, through Qt Gui.
//
// Reading and checking a metafile (platform/metafile.h) needs no Qt; playing
// it does, and loading Qt costs a program that never plays a metafile
// several milliseconds of start-up. So the player is a library of its own
// with a plain C entry: the window program and the tests link it and
// register it at start (RegisterMetafilePlayer(LinkedMetafilePlayer())),
// velmaro-batch opens it as a loadable module only when a metafile is among
// its sources (cli/metafile_module.h).
//
// Nothing but plain data, C function pointers and status codes crosses the
// entry: no C++ exception, no standard library object, no global state of
// the caller. The player reports warnings and asks whether to stop through
// the host's callbacks; the caller turns its status into the exceptions of
// platform/errors.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

// The version of everything below; a module of another version is refused.
#define VELMARO_METAFILE_PLAYER_VERSION 1u
// The name of the module's entry function (a VelmaroMetafilePlayerEntry).
#define VELMARO_METAFILE_PLAYER_ENTRY "velmaro_metafile_player"

// A metafile TMetafile has loaded and checked: every record inside `size`
// bytes, parameters complete, an end record present.
struct VelmaroMetafileView {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t firstRecord;  // byte offset of the first record
    int objectSlots;          // slots of the object table
    int frameLeft, frameTop, frameWidth, frameHeight;  // logical rectangle filling the picture
    int width, height;        // the picture in pixels, both above 0
    int pixelsPerInch;
};

// What the player may ask of its caller while it plays.
struct VelmaroMetafileHost {
    void* context;
    // Nonzero: stop playing (the run was asked to stop).
    int (*cancelled)(void* context);
    // A warning about the file (UTF-8), given to the caller's warning channel.
    void (*warning)(void* context, const char* text);
};

enum VelmaroMetafilePlayResult {
    VELMARO_PLAY_DONE = 0,
    VELMARO_PLAY_CANCELLED = 1,
    VELMARO_PLAY_OUT_OF_MEMORY = 2,  // the message says what could not be had (may be empty)
    VELMARO_PLAY_FAILED = 3,         // the message says why
};

struct VelmaroMetafilePlayer {
    std::uint32_t version;  // VELMARO_METAFILE_PLAYER_VERSION
    // Plays `metafile` onto `pixels`: width x height 24-bit pixels (blue,
    // green, red), rows of `stride` bytes, top row first; the whole picture
    // is written, on a white background. On a result other than
    // VELMARO_PLAY_DONE the pixels are unspecified and `message` (of
    // `messageSize` bytes, always ended by a 0) may say why.
    int (*play)(const VelmaroMetafileView* metafile, const VelmaroMetafileHost* host, std::uint8_t* pixels,
                std::size_t stride, char* message, std::size_t messageSize);
    // For a program without a Qt application object (velmaro-batch): makes
    // the one that text needs (fonts), on the offscreen platform whatever
    // the environment names, with `programPath` as its only argument; Qt's
    // critical messages go to standard error after "<messagePrefix>: ", its
    // other messages nowhere. Call once, from the main thread, before
    // anything is played. 0 when done (also when an application object
    // exists already).
    int (*startApplication)(const char* programPath, const char* messagePrefix);
    // Ends what startApplication made; call from the main thread once
    // nothing plays any more.
    void (*stopApplication)(void);
};

typedef const VelmaroMetafilePlayer* (*VelmaroMetafilePlayerEntry)(void);

}  // extern "C"

namespace velmaro {

// The player this program was linked with (only in programs that link the
// player library).
const VelmaroMetafilePlayer* LinkedMetafilePlayer();

// The player TMetafile::Play uses. Register before any metafile is played
// (before the batch's workers start); a null player, or one of another
// version, is not taken.
void RegisterMetafilePlayer(const VelmaroMetafilePlayer* player);
// Why no player is registered, said in the error of every metafile played
// without one ("the metafile player ... was not found").
void SetMetafilePlayerMissing(const std::string& why);

}  // namespace velmaro
