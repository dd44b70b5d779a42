// Linked into every test program: metafiles are played by the player linked
// in, as in the window program.
#include "platform/metafile_player.h"

namespace {

const bool kPlayerRegistered = (velmaro::RegisterMetafilePlayer(velmaro::LinkedMetafilePlayer()), true);

}  // namespace
