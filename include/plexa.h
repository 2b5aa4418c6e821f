/*
 * Plexa: layered feed-forward networks of logistic units, trained one
 * pattern at a time by back-propagation with momentum.
 *
 * The two records below are part of the interface: a host may read and write
 * their fields directly. Their layout is packed (no gaps between fields).
 * Every function accepts a null network handle and then does nothing;
 * GetError then returns a quiet NaN. Networks are never freed.
 */
#ifndef PLEXA_H
#define PLEXA_H

#include <stdint.h>

#define PLEXA_VERSION_MAJOR 1
#define PLEXA_VERSION_MINOR 0
#define PLEXA_VERSION_PATCH 0
#define PLEXA_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#  define PLEXA_CALL __cdecl
#  if defined(PLEXA_BUILDING)
#    define PLEXA_API __declspec(dllexport)
#  elif defined(PLEXA_STATIC)
#    define PLEXA_API
#  else
#    define PLEXA_API __declspec(dllimport)
#  endif
#else
#  define PLEXA_CALL
#  if defined(PLEXA_BUILDING)
#    define PLEXA_API __attribute__((visibility("default")))
#  else
#    define PLEXA_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* One layer. Arrays over units have UnitCount + 1 elements; element 0 is the
   bias unit, whose output is always 1.0. Row j of Weights holds the weights
   into unit j, bias weight in column 0; row 0 and every row of layer 0 are
   null. */
typedef struct Layer {
    int16_t UnitCount;
    float *Outputs;
    float *Errors;
    float **Weights;
    float **SpareWeights;
    float **WeightDeltas;
} Layer;

/* A network: its shape, its layers and its training parameters. */
typedef struct Network {
    int16_t LayerCount;
    int16_t *LayerSizes;
    Layer **Layers;
    Layer *InputLayer;
    Layer *OutputLayer;
    float Momentum;
    float LearningRate;
    float Gain;
    float Error;
} Network;

#pragma pack(pop)

/* Builds a network of LayerCount layers (sizes input layer first) with all
   weights 0.0; returns its handle, or null for a layer count below 1, a unit
   count outside 0..32766, a null sizes array, or exhausted memory. */
PLEXA_API Network *PLEXA_CALL GenerateNetwork(int16_t LayerCount, const int16_t *LayerSizes,
                                              float Momentum, float LearningRate, float Gain);

/* Builds fresh zero-filled layers for a record whose LayerCount and
   LayerSizes are set; leaves the record unchanged if the counts are invalid
   or memory runs out. */
PLEXA_API void PLEXA_CALL AllocateNetwork(Network *Net);

/* Seeds the library's random generator (shared by all networks). */
PLEXA_API void PLEXA_CALL InitializeRandoms(int16_t Seed);

/* Sets every weight of the network to a random value in [-0.5, 0.5]. */
PLEXA_API void PLEXA_CALL RandomWeights(Network *Net);

/* Copies one value per input unit into the input layer's outputs. */
PLEXA_API void PLEXA_CALL SetInput(Network *Net, const float *Input);

/* Copies the output layer's outputs into Output, one value per output unit. */
PLEXA_API void PLEXA_CALL GetOutput(Network *Net, float *Output);

/* Returns the network's Error: half the sum of squared output errors of the
   last pattern (a quiet NaN for a null handle). */
PLEXA_API float PLEXA_CALL GetError(Network *Net);

/* Sets the three training parameters, bit for bit. */
PLEXA_API void PLEXA_CALL SetParam(Network *Net, float Momentum, float LearningRate, float Gain);

/* Writes the network file; on any failure the file at Path is left as it was. */
PLEXA_API void PLEXA_CALL SaveNet(Network *Net, const char *Path);

/* Reads a network file into a new network; returns its handle, or null if the
   file cannot be read, is not a complete network file, or memory runs out. */
PLEXA_API Network *PLEXA_CALL LoadNet(const char *Path);

/* Runs one pattern: input in, outputs out, error against Target, and when
   Training is non-zero one back-propagation step. Output and Target may be
   the same array. */
PLEXA_API void PLEXA_CALL SimulateNet(Network *Net, const float *Input, float *Output,
                                      const float *Target, int16_t Training);

/* Shows the library's about box. */
PLEXA_API void PLEXA_CALL Informations(void);

#ifdef __cplusplus
}
#endif

#endif /* PLEXA_H */
