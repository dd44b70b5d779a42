// The metafile player as a loadable module: velmaro-batch opens it only when
// a metafile is among its sources, so a run without one never loads Qt. Its
// one exported symbol is the entry named VELMARO_METAFILE_PLAYER_ENTRY.
#include "platform/metafile_player.h"

extern "C" __attribute__((visibility("default"))) const VelmaroMetafilePlayer* velmaro_metafile_player(void) {
    return velmaro::LinkedMetafilePlayer();
}
