/*
 * A host written in C that uses Plexa.dll the way a Windows program does:
 * loaded at run time, every function found by name and by ordinal, the
 * records read through their byte offsets (with 4-byte pointers in the 32-bit
 * DLL, 8-byte ones in the 64-bit DLL), never through the header's structs.
 * It runs the worked examples twice: once with the host's default
 * floating-point state and once with a hostile one (53-bit x87 precision,
 * overflow and invalid operation unmasked on the x87 and in MXCSR), which
 * must give the same bits, no trap, and the host's state back after every
 * call. Informations is called with the DLL's import of MessageBoxA pointed
 * at a stand-in, so that no window opens and its arguments can be checked.
 *
 * Usage: host_test [--trap-check]. With --trap-check it only proves that the
 * hostile state traps the host's own arithmetic, so that the main run is
 * known to be a real test.
 */
#include <windows.h>

#include "../float_bits.h"
#include "../worked_example.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef void Network; /* only ever reached through byte offsets */

/* GetProcAddress returns an untyped address, so nothing checks these signatures against the DLL.
   Under __cdecl the caller removes the arguments; a wrong convention or argument size would upset
   the stack or the values passed. */
typedef Network *(__cdecl *GenerateNetworkFn)(int16_t, const int16_t *, float, float, float);
typedef void(__cdecl *AllocateNetworkFn)(Network *);
typedef void(__cdecl *InitializeRandomsFn)(int16_t);
typedef void(__cdecl *RandomWeightsFn)(Network *);
typedef void(__cdecl *SetInputFn)(Network *, const float *);
typedef void(__cdecl *GetOutputFn)(Network *, float *);
typedef float(__cdecl *GetErrorFn)(Network *);
typedef void(__cdecl *SetParamFn)(Network *, float, float, float);
typedef void(__cdecl *SaveNetFn)(Network *, const char *);
typedef Network *(__cdecl *LoadNetFn)(const char *);
typedef void(__cdecl *SimulateNetFn)(Network *, const float *, float *, const float *, int16_t);
typedef void(__cdecl *InformationsFn)(void);

/* Filled by load_library as if it were an array of twelve addresses, so the members must stay in
   the order of export_names, with nothing else between them. */
static struct {
    GenerateNetworkFn GenerateNetwork;
    AllocateNetworkFn AllocateNetwork;
    InitializeRandomsFn InitializeRandoms;
    RandomWeightsFn RandomWeights;
    SetInputFn SetInput;
    GetOutputFn GetOutput;
    GetErrorFn GetError;
    SetParamFn SetParam;
    SaveNetFn SaveNet;
    LoadNetFn LoadNet;
    SimulateNetFn SimulateNet;
    InformationsFn Informations;
} api;

/* The position gives the ordinal: index 0 is ordinal 1, index 11 is ordinal 12. Reordering the
   names breaks both the ordinal check and the filling of api. */
static const char *const export_names[12] = {"GenerateNetwork", "AllocateNetwork", "InitializeRandoms",
                                             "RandomWeights",   "SetInput",        "GetOutput",
                                             "GetError",        "SetParam",        "SaveNet",
                                             "LoadNet",         "SimulateNet",     "Informations"};

static int passed, failed;
/* Printed with a failure or a trap, to tell which of the two runs it came from. */
static const char *mode = "default state";

/* A failure is counted and the run goes on, so a caller that needs the checked pointer afterwards
   has to return by itself. */
static void check(int ok, const char *what) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    printf("FAIL (%s): %s\n", mode, what);
}

/* Compares bits, so -0 differs from 0. The text is built even when the values agree, and passing a
   float to snprintf widens it to double. For a signalling NaN that raises invalid operation and
   would trap in the hostile state, so such values go through check with their bits instead. */
static void check_float(float got, float want, const char *what) {
    char text[200];
    /* Nine significant digits tell any two different floats apart; the hexadecimal bits also show
       signs of zero and NaN payloads. */
    snprintf(text, sizeof text, "%s: got %.9g (%08lx), want %.9g (%08lx)", what, got, (unsigned long)bits(got),
             want, (unsigned long)bits(want));
    check(bits(got) == bits(want), text);
}

/* ---- The floating-point state of the host ---- */

static const uint16_t hostile_x87 = 0x0276;   /* 53-bit precision, overflow and invalid unmasked */
/* Against the usual 0x1F80 this clears bits 10 and 7, the overflow and invalid masks. The x87 word
   differs from 0x037F in the same two masks, bits 3 and 0, and in bit 8, which lowers the
   precision from 64 to 53 bits. */
static const uint32_t hostile_mxcsr = 0x1B00; /* overflow and invalid unmasked */
/* Tells after_call to compare the control words. It has to change together with the state itself,
   as main does around the second run. */
static int hostile;

/* The no-wait form stores the control word without first raising a pending x87 exception, so
   reading the state cannot trap by itself. */
static uint16_t read_x87(void) {
    uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

/* The low six bits are sticky status flags that ordinary arithmetic sets, so a comparison has to
   mask them off. */
static uint32_t read_mxcsr(void) {
    uint32_t csr;
    __asm__ volatile("stmxcsr %0" : "=m"(csr));
    return csr;
}

/* The pending x87 exceptions are cleared first. Otherwise, unmasking one that is already flagged
   would trap at the next waiting instruction, although nothing new had gone wrong. The memory
   clobber keeps the compiler from moving memory accesses across the switch. */
static void load_state(uint16_t cw, uint32_t csr) {
    __asm__ volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(cw), "m"(csr) : "memory");
}

/* An x87 flag left pending by the library would trap at the host's next
   waiting x87 instruction: make one. */
static void touch_x87(void) {
    /* Volatile forces a real load and multiplication. 1.5 * 1.5 = 2.25 is exact and raises nothing
       of its own, so a trap here can only come from a flag left behind. */
    volatile long double x = 1.5L;
    x = x * x;
    (void)x;
}

/* After every call: the host's control words are its own again. */
static void after_call(const char *function) {
    /* Belongs directly after a library call, before other arithmetic, so that a trap or a changed
       control word is put down to the function named. The x87 is touched in both runs, but the
       control words are compared only in the hostile one. */
    char text[120];
    touch_x87();
    if (!hostile) return;
    snprintf(text, sizeof text, "%s left x87 %04x, MXCSR %04lx", function, read_x87(),
             (unsigned long)(read_mxcsr() & 0xFFC0));
    /* 0xFFC0 keeps the masks, rounding and flush bits of MXCSR and drops the six status flags,
       which the call may have set in the normal course of its arithmetic. */
    check(read_x87() == hostile_x87 && (read_mxcsr() & 0xFFC0) == hostile_mxcsr, text);
}

/* Any x87 or SSE exception, SSE's multiple-fault and multiple-trap codes
   (0xC00002B4, 0xC00002B5) included, ends the test with its name. */
static LONG CALLBACK report_trap(EXCEPTION_POINTERS *info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    /* The codes from denormal operand to underflow are contiguous, so one range covers the single
       x87 and SSE faults. */
    if ((code >= EXCEPTION_FLT_DENORMAL_OPERAND && code <= EXCEPTION_FLT_UNDERFLOW) || code == 0xC00002B4 ||
        code == 0xC00002B5) {
        printf("floating-point trap %08lx (%s)\n", (unsigned long)code, mode);
        fflush(stdout);
        /* Leaves at once, because resuming would run into the same unmasked exception again. Exit
           code 3 stands apart from the 0 and 1 that main returns, and in a --trap-check run it is
           the wanted result. */
        ExitProcess(3);
    }
    /* Other exceptions are passed on to the handlers after this one. */
    return EXCEPTION_CONTINUE_SEARCH;
}

/* ---- The records, through their byte offsets ---- */

/* Packed: a 16-bit count, then the pointers, then the floats. */
enum { pointer = sizeof(void *) };
enum { net_layer_count = 0, net_layer_sizes = 2, net_layers = 2 + pointer, net_input_layer = 2 + 2 * pointer };
enum { net_output_layer = 2 + 3 * pointer, net_momentum = 2 + 4 * pointer, net_learning_rate = net_momentum + 4 };
enum { net_gain = net_momentum + 8, net_error = net_momentum + 12 };
enum { layer_unit_count = 0, layer_outputs = 2, layer_errors = 2 + pointer, layer_weights = 2 + 2 * pointer };
enum { layer_spare_weights = 2 + 3 * pointer, layer_weight_deltas = 2 + 4 * pointer };

/* "FIELD at offset N", for the checks of the layout. */
static const char *at_offset(const char *field, int offset) {
    static char text[100];
    snprintf(text, sizeof text, "%s at offset %d", field, offset);
    return text;
}

/* Copies bytes instead of dereferencing a cast pointer, since the packed offsets leave 4-byte
   fields at addresses such as 2 or 6 that are not aligned for their type. */
static int16_t int16_at(const void *record, int offset) {
    int16_t v;
    memcpy(&v, (const char *)record + offset, 2);
    return v;
}

static void *pointer_at(const void *record, int offset) {
    void *p;
    memcpy(&p, (const char *)record + offset, sizeof p);
    return p;
}

static float float_at(const void *record, int offset) {
    float v;
    memcpy(&v, (const char *)record + offset, 4);
    return v;
}

/* SetParam takes momentum, rate and gain but not Error, so the tests plant Error through this. */
static void set_float_at(void *record, int offset, float v) { memcpy((char *)record + offset, &v, 4); }

/* Reads the array of layer pointers from the network, then entry l. The index is not checked and
   must be below the layer count. */
static void *layer(Network *net, int l) { return ((void **)pointer_at(net, net_layers))[l]; }

/* Entry 0 is the bias output, 1.0 in a fresh network; the units start at 1. */
static float *outputs(Network *net, int l) { return pointer_at(layer(net, l), layer_outputs); }

static float *errors(Network *net, int l) { return pointer_at(layer(net, l), layer_errors); }

/* Indexed [unit][input] with units from 1. Input 0 is the bias weight and input k belongs to unit
   k of the layer below. Layer 0 has no rows to read. */
static float **weights(Network *net, int l) { return pointer_at(layer(net, l), layer_weights); }

static float **deltas(Network *net, int l) { return pointer_at(layer(net, l), layer_weight_deltas); }

/* ---- The library's interface ---- */

static HMODULE load_library(void) {
    int i;
    HMODULE dll = LoadLibraryA("Plexa.dll");
    check(dll != NULL, "LoadLibraryA(\"Plexa.dll\")");
    if (!dll) return NULL;
    for (i = 0; i < 12; ++i) {
        char text[120];
        FARPROC by_name = GetProcAddress(dll, export_names[i]);
        /* GetProcAddress takes an ordinal in place of the name pointer, which MAKEINTRESOURCEA
           builds from the number. */
        FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
        snprintf(text, sizeof text, "%s found by name and at ordinal %d, the same address", export_names[i], i + 1);
        check(by_name != NULL && by_name == by_ordinal, text);
        ((FARPROC *)&api)[i] = by_name;
    }
    check(GetProcAddress(dll, MAKEINTRESOURCEA(13)) == NULL, "no export at ordinal 13");
    /* 32-bit compilers put an underscore before a __cdecl C name; a host that asks for the plain
       name finds it only if the DLL exports it undecorated. */
    check(GetProcAddress(dll, "_GenerateNetwork") == NULL, "no decorated names");
    return dll;
}

/* On success value points into the info block itself, so nothing is freed and the block must
   outlive it. A missing string leaves value null and counts as a failure. */
static void check_version_string(const void *info, const char *translation, const char *name, const char *want) {
    char key[100], text[200];
    char *value = NULL;
    UINT length = 0;
    snprintf(key, sizeof key, "\\StringFileInfo\\%s\\%s", translation, name);
    VerQueryValueA(info, key, (void **)&value, &length);
    snprintf(text, sizeof text, "version string %s is \"%s\", want \"%s\"", name, value ? value : "(none)", want);
    check(value != NULL && strcmp(value, want) == 0, text);
}

static void check_version_record(HMODULE dll) {
    static char info[4096];
    char path[MAX_PATH], translation[16];
    VS_FIXEDFILEINFO *fixed = NULL;
    WORD *languages = NULL;
    UINT length = 0;
    DWORD handle = 0, size;

    GetModuleFileNameA(dll, path, sizeof path);
    size = GetFileVersionInfoSizeA(path, &handle);
    /* The size is tested first, so the record is read only if it fits the buffer. */
    check(size > 0 && size <= sizeof info && GetFileVersionInfoA(path, 0, sizeof info, info),
          "GetFileVersionInfoA reads the version record");
    /* The root block holds the numeric version as four 16-bit parts: 0x00010000 is major 1 and
       minor 0, and the zero low half gives the last two parts. */
    check(VerQueryValueA(info, "\\", (void **)&fixed, &length) && fixed && fixed->dwFileVersionMS == 0x00010000 &&
              fixed->dwFileVersionLS == 0,
          "numeric file version 1.0.0.0");
    /* One language entry is two 16-bit words, hence the minimum of 4 bytes. */
    check(VerQueryValueA(info, "\\VarFileInfo\\Translation", (void **)&languages, &length) && length >= 4,
          "the version record names its language");
    if (!languages) return;
    /* Language and code page form the name of the string table: words 0x0409 and 0x04E4 would give
       040904e4. */
    snprintf(translation, sizeof translation, "%04x%04x", languages[0], languages[1]);
    check_version_string(info, translation, "FileDescription", "Neural network implementation library");
    check_version_string(info, translation, "FileVersion", "1.00 beta");
    check_version_string(info, translation, "InternalName", "Plexa.dll");
    check_version_string(info, translation, "OriginalFilename", "Plexa.dll");
}

/* ---- The about box, through the DLL's import table ---- */

static struct {
    int calls;
    HWND owner;
    char text[200], caption[100];
    UINT style;
} box;

/* Has the calling convention and parameters of MessageBoxA, because the DLL calls it through the
   same slot and WINAPI makes the callee remove the arguments. The strings are copied, since
   check_about_box reads them after Informations has returned. */
static int WINAPI stand_in_message_box(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    ++box.calls;
    box.owner = owner;
    snprintf(box.text, sizeof box.text, "%s", text);
    snprintf(box.caption, sizeof box.caption, "%s", caption);
    box.style = style;
    return IDOK;
}

/* The address of the module's import slot for dll!function, or null. */
static void **import_slot(HMODULE module, const char *dll, const char *function) {
    /* Addresses in a loaded image's headers are offsets from the module's base, so each one is
       added to base before use. */
    BYTE *base = (BYTE *)module;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY *imports = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const IMAGE_IMPORT_DESCRIPTOR *d = (const IMAGE_IMPORT_DESCRIPTOR *)(base + imports->VirtualAddress);
    /* A descriptor with a zero Name ends the table; a zero Size means that the module imports
       nothing. */
    for (; imports->Size && d->Name; ++d) {
        /* Two arrays run in parallel: this one still holds the names, while the loader has
           overwritten the other with function addresses. The matching index links a name to its
           slot. */
        const IMAGE_THUNK_DATA *names = (const IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
        if (_stricmp((const char *)(base + d->Name), dll) != 0) continue;
        for (; names->u1.AddressOfData; ++names, ++slots) {
            /* An import by ordinal has no name record, so its value must not be followed as an
               address. */
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            if (strcmp((const char *)((const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData))->Name,
                       function) == 0)
                return (void **)&slots->u1.Function;
        }
    }
    return NULL;
}

static int replace_import(void **slot, void *function) {
    DWORD old;
    /* The import table may lie in read-only memory. The page is opened for one write and then gets
       its old protection back, and the slot is read again to confirm the change. */
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return 0;
    *slot = function;
    VirtualProtect(slot, sizeof *slot, old, &old);
    return *slot == function;
}

/* Meant to run once per process: box.calls is not reset, so a second run would count two boxes and
   fail. */
static void check_about_box(HMODULE dll) {
    void **slot = import_slot(dll, "USER32.dll", "MessageBoxA");
    void *real = slot ? *slot : NULL;
    check(slot != NULL, "Plexa.dll imports MessageBoxA from USER32");
    if (!slot || !replace_import(slot, (void *)stand_in_message_box)) return; /* never open a real window */
    api.Informations();
    /* Put back before the checks, so that the DLL has its own import again whatever they find. */
    replace_import(slot, real);
    /* Style 0x40 is MB_ICONINFORMATION with the single OK button, whose value is 0. */
    check(box.calls == 1 && box.owner == NULL && box.style == 0x40, "one box, no owner, style 0x40");
    check(strcmp(box.text, "Plexa.dll\nNeural network implementation library\nWritten by Tervalo\n\n"
                           "See readme.txt for info\n") == 0,
          "the about box's text");
    check(strcmp(box.caption, "Plexa.dll v1.0b") == 0, "the about box's caption");
}

/* ---- Construction and the record layout ---- */

static Network *generate(const int16_t *sizes, int16_t count, float momentum, float rate, float gain) {
    Network *net = api.GenerateNetwork(count, sizes, momentum, rate, gain);
    after_call("GenerateNetwork");
    check(net != NULL, "GenerateNetwork gives a network");
    return net;
}

static void check_layout(void) {
    static const int16_t sizes[] = {2, 3, 1};
    Network *net = generate(sizes, 3, 0.5f, 0.25f, 2.0f);
    const int16_t *stored_sizes;
    int l;
    if (!net) return;
    stored_sizes = pointer_at(net, net_layer_sizes);
    check(int16_at(net, net_layer_count) == 3, at_offset("LayerCount", net_layer_count));
    check(stored_sizes != sizes && stored_sizes[0] == 2 && stored_sizes[1] == 3 && stored_sizes[2] == 1,
          at_offset("LayerSizes, a copy,", net_layer_sizes));
    check(pointer_at(net, net_input_layer) == layer(net, 0), at_offset("InputLayer", net_input_layer));
    check(pointer_at(net, net_output_layer) == layer(net, 2), at_offset("OutputLayer", net_output_layer));
    check_float(float_at(net, net_momentum), 0.5f, at_offset("Momentum", net_momentum));
    check_float(float_at(net, net_learning_rate), 0.25f, at_offset("LearningRate", net_learning_rate));
    check_float(float_at(net, net_gain), 2.0f, at_offset("Gain", net_gain));
    check_float(float_at(net, net_error), 0.0f, at_offset("Error", net_error));
    for (l = 0; l < 3; ++l) {
        void *record = layer(net, l);
        float **spare = pointer_at(record, layer_spare_weights);
        check(int16_at(record, layer_unit_count) == sizes[l], at_offset("a layer's UnitCount", layer_unit_count));
        check_float(outputs(net, l)[0], 1.0f, at_offset("the bias output, a layer's Outputs", layer_outputs));
        check_float(errors(net, l)[sizes[l]], 0.0f, at_offset("a layer's Errors", layer_errors));
        if (l == 0) continue;
        check(weights(net, l)[1] && spare[1] && deltas(net, l)[1] && spare[1] != weights(net, l)[1] &&
                  spare[1] != deltas(net, l)[1],
              at_offset("a layer's Weights, then SpareWeights and WeightDeltas", layer_weights));
        check_float(weights(net, l)[1][sizes[l - 1]], 0.0f, "a fresh weight");
    }
}

/* Parameters are stored bit for bit, signalling NaNs included. The 32-bit
   GetError hands its float back in st(0), where loading a signalling NaN
   quiets it (and raises invalid operation, so it is read only in the default
   state); the 64-bit one hands it back in xmm0, bit for bit. */
static void check_parameters_bit_for_bit(void) {
    static const int16_t sizes[] = {1, 1};
    const float signalling = from_bits(0x7FA00001u), negative_zero = from_bits(0x80000000u);
    const float tiny = from_bits(0x00000001u);
    Network *net = generate(sizes, 2, signalling, negative_zero, tiny);
    if (!net) return;
    check(bits(float_at(net, net_momentum)) == 0x7FA00001u, "GenerateNetwork keeps a signalling NaN");
    api.SetParam(net, tiny, signalling, negative_zero);
    after_call("SetParam");
    check(bits(float_at(net, net_momentum)) == 0x00000001u && bits(float_at(net, net_learning_rate)) == 0x7FA00001u &&
              bits(float_at(net, net_gain)) == 0x80000000u,
          "SetParam stores a subnormal, a signalling NaN and -0 bit for bit");
    set_float_at(net, net_error, from_bits(0xFF800000u));
    check(bits(api.GetError(net)) == 0xFF800000u, "GetError returns -infinity");
    after_call("GetError");
    set_float_at(net, net_error, signalling);
#if defined(_WIN64)
    check(bits(api.GetError(net)) == 0x7FA00001u, "GetError returns a signalling NaN unchanged");
#else
    if (hostile) return;
    check(bits(api.GetError(net)) == 0x7FE00001u, "GetError returns a signalling NaN quieted, payload kept");
#endif
    after_call("GetError");
}

/* ---- The worked examples ---- */

static void check_random_weights(int seed_first) {
    static const int16_t sizes[] = {2, 2, 1};
    static const float want[9] = {-0.4894406f,  -0.4960326f,  -0.16484573f, -0.46673483f, -0.14427625f,
                                  -0.28279978f, 0.036973175f, -0.30422378f, 0.20033875f};
    Network *net = generate(sizes, 3, 0.9f, 0.25f, 1.0f);
    int i;
    if (!net) return;
    if (seed_first) {
        api.InitializeRandoms(1);
        after_call("InitializeRandoms");
    }
    api.RandomWeights(net);
    after_call("RandomWeights");
    for (i = 0; i < 9; ++i) {
        /* Layer 1 takes the first six numbers, three for each unit, and layer 2 the last three.
           For i = 4 this gives layer 1, unit 2, weight 1; for i = 7 it gives layer 2, unit 1,
           weight 1. */
        const int l = i < 6 ? 1 : 2, j = i < 6 ? i / 3 + 1 : 1, k = i % 3;
        check_float(weights(net, l)[j][k], want[i], seed_first ? "random weight after seed 1" : "random weight at load");
    }
    /* Not seeded again, so the first weight written takes the tenth number, about 0.44992, instead
       of repeating the first. */
    api.RandomWeights(net);
    after_call("RandomWeights");
    /* The tenth raw output, 31126, gives -0.5 + 31126 / 32767. */
    check_float(weights(net, 1)[1][0], (float)(-0.5 + 31126.0 / 32767.0), "the sequence goes on");
}

/* Any value of after other than 1 selects the column of the second training call. */
static void check_weights(Network *net, int after) {
    int i;
    for (i = 0; i < 9; ++i) {
        const struct worked_weight *w = &worked_weights[i];
        char text[80];
        snprintf(text, sizeof text, "layer %d unit %d weight %d after call %d", w->layer, w->unit, w->input, after);
        check_float(weights(net, w->layer)[w->unit][w->input], after == 1 ? w->after_first : w->after_second, text);
        check_float(deltas(net, w->layer)[w->unit][w->input], after == 1 ? w->delta_first : w->delta_second, text);
    }
}

static void simulate(Network *net, float *output, int16_t training) {
    api.SimulateNet(net, worked_input, output, worked_target, training);
    after_call("SimulateNet");
}

/* The three calls of the worked example: two that train, then one that only
   evaluates and leaves the weights of the second. */
static void check_pass_and_training(void) {
    Network *net = generate(worked_sizes, 3, WORKED_MOMENTUM, WORKED_RATE, WORKED_GAIN);
    float output[1];
    int i;
    if (!net) return;
    for (i = 0; i < 9; ++i) {
        const struct worked_weight *w = &worked_weights[i];
        weights(net, w->layer)[w->unit][w->input] = w->start;
    }

    for (i = 0; i < 3; ++i) {
        const struct worked_call *c = &worked_calls[i];
        char text[64];
        simulate(net, output, c->training);
/* Formats the label into text and then compares; it relies on the local text and i, and so is
   defined only for this loop. */
#define CHECK(actual, expected, what) \
    (snprintf(text, sizeof text, "call %d, %s", i + 1, what), check_float(actual, expected, text))
        CHECK(outputs(net, 1)[1], c->hidden[0], "hidden output 1");
        CHECK(outputs(net, 1)[2], c->hidden[1], "hidden output 2");
        CHECK(output[0], c->output, "output");
        CHECK(api.GetError(net), c->error, "Error");
        after_call("GetError");
        CHECK(errors(net, 2)[1], c->output_term, "output error term");
        CHECK(errors(net, 1)[1], c->hidden_terms[0], "hidden error term 1");
        CHECK(errors(net, 1)[2], c->hidden_terms[1], "hidden error term 2");
#undef CHECK
        /* The third call only evaluates, so it is held to the same weights as the second. */
        check_weights(net, i == 0 ? 1 : 2);
    }

    api.SetInput(net, (const float[]){from_bits(0x7FA00001u), from_bits(0x80000000u)});
    after_call("SetInput");
    check(bits(outputs(net, 0)[1]) == 0x7FA00001u && bits(outputs(net, 0)[2]) == 0x80000000u,
          "SetInput copies a signalling NaN and -0 bit for bit");
    /* SetInput ran no pass, so this must still be the third call's output and not one for the NaN
       input. */
    api.GetOutput(net, output);
    after_call("GetOutput");
    check_float(output[0], worked_calls[2].output, "GetOutput");
}

/* A pass whose sum and Error go beyond the float range and whose weight
   change is infinity times zero: in the hostile state these trap unless the
   library masks them for the length of the call. */
static void check_overflowing_pass(void) {
    /* The first product is 3e38 * 3e38 = 9e76, and the second is its negative. An output of 1.0
       needs a running sum kept in float: it becomes +infinity at the first product and stays
       there. A wider sum would cancel to 0 and give 0.5. */
    static const int16_t sizes[] = {2, 1};
    static const float input[2] = {3e38f, 3e38f}, target[1] = {3e38f};
    /* An infinite learning rate meets an output term of 0, because 1 - output is 0 at saturation,
       and so the weight change is NaN. */
    Network *net = generate(sizes, 2, 0.9f, from_bits(0x7F800000u), 1.0f);
    float output[1];
    uint32_t weight;
    if (!net) return;
    weights(net, 1)[1][1] = 3e38f;
    weights(net, 1)[1][2] = -3e38f;
    api.SimulateNet(net, input, output, target, 1);
    after_call("SimulateNet");
    check_float(output[0], 1.0f, "a saturated output");
    /* Half the square of about 3e38 is near 4.5e76, far above the largest float of about 3.4e38. */
    check_float(api.GetError(net), from_bits(0x7F800000u), "an Error beyond the float range");
    after_call("GetError");
    weight = bits(weights(net, 1)[1][1]);
    /* With the sign bit masked off, patterns above 0x7F800000 are NaNs, so either sign and any
       payload pass. */
    check((weight & 0x7FFFFFFFu) > 0x7F800000u, "infinity times zero makes the weight NaN");
}

/* Used for both storing and checking, so entry i of the example file's weights goes to the same
   layer, unit and input each time. */
static float *file_weight(Network *net, int i) {
    const struct worked_weight *w = &worked_weights[i];
    return &weights(net, w->layer)[w->unit][w->input];
}

static void check_network_file(void) {
    const char *path = "host_test_example.net";
    /* Four bytes more than the expected 60, so a file that is too long gives another length and
       fails. */
    unsigned char bytes[64];
    size_t length = 0;
    Network *net = generate(worked_sizes, 3, WORKED_MOMENTUM, WORKED_RATE, WORKED_GAIN), *loaded;
    FILE *f;
    int i;
    if (!net) return;
    set_float_at(net, net_error, WORKED_FILE_ERROR);
    for (i = 0; i < 9; ++i) *file_weight(net, i) = worked_file_weights[i];
    api.SaveNet(net, path);
    after_call("SaveNet");
    f = fopen(path, "rb");
    if (f) {
        length = fread(bytes, 1, sizeof bytes, f);
        fclose(f);
    }
    check(length == 60 && memcmp(bytes, worked_file_bytes, 60) == 0, "SaveNet writes the 60 bytes of the example");

    loaded = api.LoadNet(path);
    after_call("LoadNet");
    check(loaded != NULL && loaded != net, "LoadNet gives a new network");
    if (loaded) {
        check(int16_at(loaded, net_layer_count) == 3, "loaded LayerCount");
        check_float(float_at(loaded, net_momentum), WORKED_MOMENTUM, "loaded Momentum");
        check_float(float_at(loaded, net_error), WORKED_FILE_ERROR, "loaded Error");
        for (i = 0; i < 9; ++i) check_float(*file_weight(loaded, i), worked_file_weights[i], "loaded weight");
    }
    /* Removed first, so the same path now serves as the missing file and the second run starts
       without it. */
    remove(path);
    check(api.LoadNet(path) == NULL, "LoadNet of a missing file gives null");
    after_call("LoadNet");
}

/* Runs once in each floating-point state. Seeding with 1 restarts the generator, so the second run
   can expect the same random weights as the first. */
static void run_examples(void) {
    check_layout();
    check_parameters_bit_for_bit();
    check_random_weights(1);
    check_pass_and_training();
    check_overflowing_pass();
    check_network_file();
}

/* The hostile state must trap the host's own overflow, or the main run would
   prove nothing. */
static int trap_check(void) {
    /* The square of 1e4000 is 1e8000, above the long double limit of about 1.2e4932. Volatile
       keeps the multiplication from being done at compile time. */
    volatile long double big = 1e4000L;
    mode = "trap check";
    load_state(hostile_x87, hostile_mxcsr);
    big = big * big;
    /* Reached only when the overflow did not trap. The usual masked state is loaded before
       printing, and the result is exit code 0, since big is not zero, against 3 from report_trap. */
    load_state(0x037F, 0x1F80);
    printf("no floating-point trap\n");
    return (int)(big == 0);
}

int main(int argc, char **argv) {
    /* Both words are read before anything changes them, so the state can be put back after the
       hostile run. */
    const uint16_t host_x87 = read_x87();
    const uint32_t host_mxcsr = read_mxcsr();
    HMODULE dll;

    /* Unbuffered, so failures already printed are not lost if a later call ends the process. */
    setvbuf(stdout, NULL, _IONBF, 0);
    /* Registered before a hostile state is loaded; the 1 puts it ahead of the vectored handlers
       already present. */
    AddVectoredExceptionHandler(1, report_trap);
    if (argc > 1 && strcmp(argv[1], "--trap-check") == 0) return trap_check();

    dll = load_library();
    if (!dll) return 1;
    check_version_record(dll);
    check_about_box(dll);
    check_random_weights(0); /* first, while the generator is as loaded */
    run_examples();

    mode = "hostile state";
    hostile = 1;
    /* The same examples run again, now with the library called from a state in which an unmasked
       overflow or invalid operation would end the process. */
    load_state(hostile_x87, hostile_mxcsr);
    run_examples();
    hostile = 0;
    /* The summary is printed only after the host's own state is back. */
    load_state(host_x87, host_mxcsr);

    printf("host_test: %d passed, %d failed\n", passed, failed);
    return failed != 0;
}
