// Registration of the package's .Call routines. Each row names a worker; the frame
// (call_frame.h) supplies the entry point and its argument count, so adding a routine means
// writing its worker and adding one row here. Dynamic symbol lookup is switched off, so R finds
// only these names.
#include <R_ext/Rdynload.h>

#include "call_frame.h"
#include "predict.h"
#include "rescale.h"
#include "subject_probit.h"
#include "entry_interface.h"
#include "entry_registered.h"
#include "table_predict.h"

// DL_FUNC is R's generic function-pointer type; the detour through void (*)(void), which
// matches every function type, is the portable way to store a typed entry point in it.
#define QUORLE_ROUTINE(worker)                                                             \
  {                                                                                        \
    "_QUORLE_" #worker,                                                                    \
        reinterpret_cast<DL_FUNC>(                                                         \
            reinterpret_cast<void (*)(void)>(&quorle::framed<&quorle::worker>::call)),      \
        quorle::framed<&quorle::worker>::arity                                             \
  }

static const R_CallMethodDef call_methods[] = {
    QUORLE_ROUTINE(predict_quorle),
    QUORLE_ROUTINE(rescale_beta_mean),
    QUORLE_ROUTINE(rescale_beta),
    QUORLE_ROUTINE(quorle_cs_fit),
    QUORLE_ROUTINE(quorle_ind_fit),
    QUORLE_ROUTINE(quorle_fit),
    QUORLE_ROUTINE(predict_tree_table),
    QUORLE_ROUTINE(predict_tree_table_unseen),
    QUORLE_ROUTINE(binary_subject_log_lik),
    {nullptr, nullptr, 0}};

extern "C" void R_init_QUORLE(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
