// The strict JSON module: values (value.hpp), the text parser and cursor
// (reader.hpp), the writer (writer.hpp), the shared schema error texts
// (schema.hpp) and the record-reading helpers for both sources (input.hpp).
#pragma once

#include "core/json/input.hpp"
#include "core/json/reader.hpp"
#include "core/json/schema.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
