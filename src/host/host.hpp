// The in-house layer every extension module of the package is built on.
#pragma once

#include "call.hpp"
#include "classes.hpp"
#include "core.hpp"
#include "defined.hpp"
#include "dicts.hpp"
#include "errors.hpp"
#include "fast_paths.hpp"
#include "function.hpp"
#include "instance.hpp"
#include "iterate.hpp"
#include "module.hpp"
#include "names.hpp"
#include "records.hpp"
#include "ref.hpp"
#include "text.hpp"
#include "versions.hpp"
