// The core layer shared by every extension module of orvane_libs.
#pragma once

#include "orvane/classes.hpp"
#include "orvane/compat.hpp"
#include "orvane/errors.hpp"
#include "orvane/function.hpp"
#include "orvane/module.hpp"
