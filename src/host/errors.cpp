/*
 * Rethrows the C++ exception in flight and sorts it by type into a pending Python exception.
 */
#include "errors.hpp"

#include <exception>
#include <new>
#include <stdexcept>

namespace host {

void set_error_from_exception() noexcept {
    try {
        // A bare throw needs an exception being handled; without one it ends in std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        // The handlers above catch classes derived from std::exception, so this one must stay
        // below them.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace host
