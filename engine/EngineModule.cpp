// The engine bundle's executable: the two factory functions that a wrapper's Info.plist may name,
// both making the processor of createPluginFilter through the Audio Unit layer's export side.
#include "ComponentExport.h"

VELK_AU_EXPORT_PLUGIN_FILTER_FACTORIES()
