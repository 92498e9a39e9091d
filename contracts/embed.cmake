# Writes a C++ source holding every contract text byte for byte.
# Run as: cmake -DOUTPUT=<file.cpp> -DCONTRACT_DIR=<dir> -DNAMES=<a;b;...> -P embed.cmake
cmake_minimum_required(VERSION 3.25)

set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS NAMES)
  file(READ "${CONTRACT_DIR}/${name}.schema.json" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kText${index}[] = {\n${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kText${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from contracts/phase9 at build time; edit the .schema.json files instead.
#include \"contracts/embedded.h\"

#include <algorithm>
#include <array>

namespace tessaryn::contracts {
namespace {

${body}
constexpr std::array<EmbeddedContract, ${index}> kContracts{{
${table}}};

}  // namespace

std::span<const EmbeddedContract> all_contracts() { return kContracts; }

std::optional<std::string_view> contract_text(std::string_view name) {
  auto found = std::ranges::find(kContracts, name, &EmbeddedContract::name);
  if (found == kContracts.end()) return std::nullopt;
  return found->text;
}

}  // namespace tessaryn::contracts
")
# Replacing only on change keeps dependants from rebuilding when nothing moved.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
