#pragma once
// Rows.to_numpy() and Rows.to_pandas(). The conversions are Python scripts
// built into the module (src/kova/py/scripts), so the module links against
// neither library and works without them. Each script runs once per process,
// on first use, as the module "to_numpy" or "to_pandas" (after the module
// "_kova_conversion_common" they both import from); whatever that first run
// gave (the entry function or the exception) is the answer for the rest of
// the process.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace kova::py {

// The scripts' load cells, for the module state.
class ConversionScripts;
std::shared_ptr<ConversionScripts> make_conversion_scripts();

// to_np_arr(rows) of the NumPy script. A new reference, or null with the
// exception set. Call with the interpreter lock held; while another thread
// loads the script, the lock is released for the wait.
PyObject* rows_to_numpy(ConversionScripts& scripts, PyObject* rows) noexcept;

// to_pd_df(rows) of the pandas script, as rows_to_numpy.
PyObject* rows_to_pandas(ConversionScripts& scripts, PyObject* rows) noexcept;

// _pandas_frame(series, names, /): frame_of of the pandas script, the one
// assembly of a data frame from its columns; kova_driver.to_pandas uses it.
PyMethodDef* pandas_frame_def();

}  // namespace kova::py
