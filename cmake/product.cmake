# The product's names from resources/product.txt (maker, product, registry
# key, installation folder) as ZEN_PRODUCT_MAKER, ZEN_PRODUCT_NAME,
# ZEN_PRODUCT_REGISTRY_KEY, ZEN_PRODUCT_INSTALL_FOLDER, and the C++ header
# product.h on the INTERFACE target zen_product. Changing the file configures
# again.
set(zen_product_file ${CMAKE_SOURCE_DIR}/resources/product.txt)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zen_product_file})

# Every line but the comments and the empty ones.
file(STRINGS ${zen_product_file} zen_product_lines REGEX "^[^#]")
foreach(line IN LISTS zen_product_lines)
  if(NOT line MATCHES "^([A-Z_]+)=(.+)$")
    message(FATAL_ERROR "${zen_product_file}: not KEY=value: ${line}")
  endif()
  set(key ${CMAKE_MATCH_1})
  set(value "${CMAKE_MATCH_2}")
  if(NOT key MATCHES "^(MAKER|PRODUCT|REGISTRY_KEY|INSTALL_FOLDER)$")
    message(FATAL_ERROR "${zen_product_file}: unknown key ${key}")
  endif()
  # Each part begins and ends with other than a blank.
  set(part "[A-Za-z0-9._-]([A-Za-z0-9 ._-]*[A-Za-z0-9._-])?")
  if(key MATCHES "^(REGISTRY_KEY|INSTALL_FOLDER)$")
    set(form "^${part}(\\\\${part})*$")
  else()
    set(form "^${part}$")
  endif()
  if(NOT value MATCHES "${form}")
    message(FATAL_ERROR "${zen_product_file}: ${key}: only letters, digits, blanks inside, . _ - "
                        "(and \\ between the parts of a key or folder): ${value}")
  endif()
  set(zen_product_${key} "${value}")
endforeach()
foreach(key MAKER PRODUCT REGISTRY_KEY INSTALL_FOLDER)
  if(NOT DEFINED zen_product_${key})
    message(FATAL_ERROR "${zen_product_file}: no ${key}")
  endif()
endforeach()
if(NOT zen_product_INSTALL_FOLDER MATCHES "^[^\\\\]+\\\\[^\\\\]+$")
  message(FATAL_ERROR "${zen_product_file}: INSTALL_FOLDER is the maker's folder and the product's: "
                      "${zen_product_INSTALL_FOLDER}")
endif()

set(ZEN_PRODUCT_MAKER "${zen_product_MAKER}")
set(ZEN_PRODUCT_NAME "${zen_product_PRODUCT}")
set(ZEN_PRODUCT_REGISTRY_KEY "${zen_product_REGISTRY_KEY}")
set(ZEN_PRODUCT_INSTALL_FOLDER "${zen_product_INSTALL_FOLDER}")

# C++ strings: the backslashes doubled.
string(REPLACE "\\" "\\\\" zen_product_cxx_key "${ZEN_PRODUCT_REGISTRY_KEY}")
string(REPLACE "\\" "\\\\" zen_product_cxx_folder "${ZEN_PRODUCT_INSTALL_FOLDER}")
set(zen_product_header ${CMAKE_BINARY_DIR}/generated/resources/product.h)
file(CONFIGURE OUTPUT ${zen_product_header} @ONLY CONTENT [=[
// Generated from resources/product.txt: the product's names.
#pragma once

namespace zen::product {

constexpr char kMaker[] = "@ZEN_PRODUCT_MAKER@";
constexpr char kName[] = "@ZEN_PRODUCT_NAME@";
// Below HKEY_LOCAL_MACHINE; its value "Home" names the installation folder.
constexpr char kRegistryKey[] = "@zen_product_cxx_key@";
// Below Program Files.
constexpr char kInstallFolder[] = "@zen_product_cxx_folder@";

}  // namespace zen::product
]=])

add_library(zen_product INTERFACE)
target_include_directories(zen_product INTERFACE ${CMAKE_BINARY_DIR}/generated)
