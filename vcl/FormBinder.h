// Turns a parsed form description into components: creates them by class name, sets their
// properties through their classes' property tables and binds event handlers by name.
#pragma once

#include "Classes.h"
#include "FormReader.h"
#include "TypInfo.h"

#include <span>

// Reads a whole description into Root, which must be of the description's root class.
// Children are created from Classes by class name and owned by Root. Every failure is an
// EFormError that names the line.
void ReadComponent(TComponent& Root, const TObjectNode& Description, std::span<const TClassInfo* const> Classes);
