/* Starts the interpreter, imports the modules named on the command line, uses
 * them, tries them from a sub-interpreter, and finalises; three times over in
 * one process, as an application embedding Python may do. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>

static const char workload[] =
    "from qanto.nlp.common.divider import Divider\n"
    "from qanto.nlp.common.feature.feature import Word\n"
    "from qanto.nlp.common import Q2B\n"
    "words = [Word(i, ch, i, 1) for i, ch in enumerate(Q2B('ＡＢ。ｃ'))]\n"
    "print('split:', [s.text for s in Divider().split(words)])\n";

static const char sub_import[] =
    "try:\n"
    "    import qanto.nlp.common.divider\n"
    "except ImportError as error:\n"
    "    print('sub-interpreter: ImportError:', error)\n"
    "else:\n"
    "    print('sub-interpreter: imported')\n";

int main(int argc, char** argv) {
    for (int round = 0; round < 3; ++round) {
        Py_Initialize();
        for (int i = 1; i < argc; ++i) {
            PyObject* module = PyImport_ImportModule(argv[i]);
            if (!module) {
                PyErr_Print();
                return 1;
            }
            Py_DECREF(module);
        }
        if (PyRun_SimpleString(workload) != 0) return 1;

        PyThreadState* main_state = PyThreadState_Get();
        PyThreadState* sub = Py_NewInterpreter();
        if (!sub) return 1;
        if (PyRun_SimpleString(sub_import) != 0) return 1;
        Py_EndInterpreter(sub);
        PyThreadState_Swap(main_state);

        if (Py_FinalizeEx() < 0) return 2;
        printf("round %d finalised\n", round);
        fflush(stdout);
    }
    return 0;
}
