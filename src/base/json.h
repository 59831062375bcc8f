// The JSON form of records: writing (json_writer.h) and reading
// (json_reader.h). A record's keys stand beside the record in its field list
// (json_fields.h).
#pragma once

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/utf8_repair.h"
