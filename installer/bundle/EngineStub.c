/* Stands in for the engine plug-in's executable in the bundle layout until the engine module is
   built: a loadable module with the exported factory's name, and nothing behind it. */
__attribute__((visibility("default"))) void* Velk_EngineAUFactory(const void* description)
{
    (void) description;
    return 0;
}
