/*
 * diode_udm.h - the C interface of the power-diode device plug-in.
 *
 * A host simulator loads the plug-in (a DLL on Windows, a shared object on
 * Linux), looks up the five exported functions declared at the end of this
 * header and drives every stage of every analysis through UDMMain64.
 *
 * Memory blocks are global memory handles: the host allocates them, the
 * plug-in locks them for the duration of one call.  All integers in the
 * blocks are little-endian; byte offsets below are unsigned.
 */
#ifndef DIODE_UDM_H
#define DIODE_UDM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(DIODE_UDM_BUILD)
#    define UDM_EXPORT __declspec(dllexport)
#  else
#    define UDM_EXPORT __declspec(dllimport)
#  endif
#else
#  define UDM_EXPORT __attribute__((visibility("default")))
#endif

/* A global memory handle (HGLOBAL on Windows, a libwinmem handle on Linux). */
typedef void* UdmHandle;

/* ---- Call codes: family base plus stage ---------------------------------- */
enum UdmFamily { UDM_FAMILY_TRANSIENT = 0, UDM_FAMILY_DC = 9, UDM_FAMILY_AC = 18 };

enum UdmStage {
    UDM_STAGE_INIT = 1,
    UDM_STAGE_SETUP = 2,
    UDM_STAGE_EVALUATE = 3,
    UDM_STAGE_LOOKUP_OUTPUT = 5,
    UDM_STAGE_READ_OUTPUT = 6,
    UDM_STAGE_RELEASE = 7
};

/* Writes the DC operating point to a file; stands outside the families. */
#define UDM_CALL_WRITE_OPERATING_POINT 2056

/* ---- Status codes of UDMMain64 ------------------------------------------- */
#define UDM_STATUS_OK 0
#define UDM_STATUS_MISSING_HANDLE 28195
#define UDM_STATUS_LOCK_FAILED 28003
#define UDM_STATUS_BAD_OUTPUT_INDEX 28194

/* ---- PluginInfo, filled by UDMInit --------------------------------------- */
typedef struct PluginInfo {
    uint16_t interface_tag; /* byte 0: 17 */
    uint16_t state_size;    /* byte 2: bytes of InstanceState to allocate per instance */
    uint16_t reserved;      /* byte 4: 0 */
} PluginInfo;

#define UDM_INTERFACE_TAG 17
#define UDM_STATE_SIZE 3400

/* The hottest junction, in degrees C, at which the model scales its junction
 * law; a solution whose output TEMP_JNCT lies above it is not the model's. */
#define UDM_HOTTEST_JUNCTION 5000.0

/* ---- ComponentDescriptor: byte offsets of the fields the plug-in uses ---- */
#define UDM_DESC_INTERNAL_COUNT 2  /* u16, written at Init */
#define UDM_DESC_ENTRY_COUNT 4     /* u16, written at Init */
#define UDM_DESC_RESERVED6 6       /* u16, written 0 at Init */
#define UDM_DESC_VECTOR_BLOCK 8    /* 64-bit handle of the VectorBlock */
#define UDM_DESC_SOLUTION_OFFSET 18 /* u16, bytes into the VectorBlock */
#define UDM_DESC_RHS_OFFSET 30     /* u16, bytes into the VectorBlock */
#define UDM_DESC_MATRIX_BLOCK 32   /* 64-bit handle of the MatrixBlock */
#define UDM_DESC_COLUMN_OFFSET 40  /* u16, int32 column numbers */
#define UDM_DESC_ROW_OFFSET 42     /* u16, int32 row numbers */
#define UDM_DESC_VALUE_OFFSET 44   /* u16, doubles (pairs for Ac) */
#define UDM_DESC_FLAG_OFFSET 46    /* u16, one flag byte per entry */
#define UDM_DESC_MIN_SIZE 48       /* a descriptor block holds at least this many bytes */

/* ---- Matrix entry flags -------------------------------------------------- */
#define UDM_FLAG_LINEARISED 0x80 /* Jacobian only; the function value is in the RHS */
#define UDM_FLAG_DERIVATIVE 0x01 /* value = c * integration coefficient, times d/dt of the column */

/* ---- SimulationContext: index of each double in the context array -------- */
#define UDM_CTX_OUTPUT_INDEX 0 /* byte 0: ReadOutput index */
#define UDM_CTX_TIME 1         /* byte 8: time in s, frequency in Hz for Ac */
#define UDM_CTX_STEP 2         /* byte 16: present step in s */
#define UDM_CTX_INTEGRATION 3  /* byte 24: integration coefficient */
#define UDM_CTX_MIN_STEP 5     /* byte 40: smallest step the plug-in may ask for */
#define UDM_CTX_SIZE 6         /* doubles a host provides at least */

/* ---- ListNodeInfo records ------------------------------------------------ */
typedef enum NodeKind { NODE_KIND_PIN = 1, NODE_KIND_PARAMETER = 2, NODE_KIND_OUTPUT = 3 } NodeKind;

#define UDM_NODE_NAME_SIZE 52
#define UDM_NODE_DESCRIPTION_SIZE 51
#define UDM_NODE_DEFAULT_SIZE 257
#define UDM_NODE_COUNT 61

typedef struct NodeInfoRecord {
    char name[UDM_NODE_NAME_SIZE];               /* bytes 0-51 */
    int32_t kind;                                /* bytes 52-55, a NodeKind */
    char description[UDM_NODE_DESCRIPTION_SIZE]; /* bytes 56-106 */
    char default_text[UDM_NODE_DEFAULT_SIZE];    /* bytes 107-363 */
} NodeInfoRecord;

#ifdef __cplusplus
static_assert(sizeof(NodeInfoRecord) == 364, "NodeInfoRecord is 364 bytes");
static_assert(offsetof(NodeInfoRecord, kind) == 52, "kind at byte 52");
static_assert(offsetof(NodeInfoRecord, description) == 56, "description at byte 56");
static_assert(offsetof(NodeInfoRecord, default_text) == 107, "default text at byte 107");
#else
_Static_assert(sizeof(NodeInfoRecord) == 364, "NodeInfoRecord is 364 bytes");
#endif

/* ---- Callbacks offered by the host --------------------------------------- */
/* Severity 2 for a corrupt parameter list, 3 for every other message. */
typedef int32_t (*MessageCallback)(int32_t severity, const char* text);

/* Service codes and their three pointer-sized arguments:
 *  0 resolve: (name text, NULL, double[2] receiving ids) -> 0 when resolved
 *  1 fetch:   (NULL, const double[2] ids, double* value)
 *  4 name:    (char[260] buffer, {double 4.0, handle}, (void*)260)            */
typedef int32_t (*ServiceCallback)(int32_t code, void* arg1, void* arg2, void* arg3);

#define UDM_SERVICE_RESOLVE 0
#define UDM_SERVICE_FETCH 1
#define UDM_SERVICE_INSTANCE_NAME 4
#define UDM_INSTANCE_NAME_SIZE 260

/* ---- The five exports ---------------------------------------------------- */
UDM_EXPORT int32_t GetPlugIn(int32_t* entry_low_bits);
UDM_EXPORT int32_t UDMInit(MessageCallback message, ServiceCallback service, PluginInfo* info);
UDM_EXPORT int32_t GetVersionNumber(void);
UDM_EXPORT NodeInfoRecord* ListNodeInfo(int32_t item);
UDM_EXPORT int32_t UDMMain64(int32_t call_code, char* text, double* context, double* out,
                             UdmHandle state, UdmHandle descriptor);

/* Function-pointer types for hosts that look the exports up at run time. */
typedef int32_t (*GetPlugInFn)(int32_t*);
typedef int32_t (*UDMInitFn)(MessageCallback, ServiceCallback, PluginInfo*);
typedef int32_t (*GetVersionNumberFn)(void);
typedef NodeInfoRecord* (*ListNodeInfoFn)(int32_t);
typedef int32_t (*UDMMain64Fn)(int32_t, char*, double*, double*, UdmHandle, UdmHandle);

#ifdef __cplusplus
}
#endif

#endif /* DIODE_UDM_H */
