/* Loads the shared library at run time and finds each of the twelve
   functions by its plain name. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    static const char *const names[] = {"GenerateNetwork", "AllocateNetwork", "InitializeRandoms", "RandomWeights",
                                        "SetInput",        "GetOutput",       "GetError",          "SetParam",
                                        "SaveNet",         "LoadNet",         "SimulateNet",       "Informations"};
    void *library;
    int i, missing = 0;
    if (argc != 2) return 2;
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("%s\n", dlerror());
        return 1;
    }
    for (i = 0; i < 12; ++i)
        if (!dlsym(library, names[i])) {
            printf("missing: %s\n", names[i]);
            ++missing;
        }
    return missing != 0;
}
