# What Windows shows of a program and how it treats it: the application icon
# (resources/icon/app.ico), a version resource (product and company from
# resources/product.txt, version from the file VERSION, original file name) and
# an application manifest, compiled into the program.
#   zen_program_resources(TARGET DESCRIPTION MANIFEST)
# DESCRIPTION follows the product's name ("starter": "Tramvolo starter").
# MANIFEST names a template in resources/ (Zentrak.manifest.in,
# zenjrun.manifest.in); see there for what each program declares and why.
function(zen_program_resources target description manifest)
  set(ZEN_RC_NAME ${target})
  set(ZEN_RC_DESCRIPTION "${ZEN_PRODUCT_NAME} ${description}")
  # The assembly is named as the program is installed: the maker's folder,
  # the product's, the program (Sidereon.Tramvolo.Zentrak).
  string(REPLACE "\\" "." ZEN_RC_ASSEMBLY "${ZEN_PRODUCT_INSTALL_FOLDER}.${target}")
  set(ZEN_RC_VERSION ${PROJECT_VERSION})
  set(ZEN_RC_MAJOR ${PROJECT_VERSION_MAJOR})
  set(ZEN_RC_MINOR ${PROJECT_VERSION_MINOR})
  set(ZEN_RC_PATCH ${PROJECT_VERSION_PATCH})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(ZEN_RC_MANIFEST ${dir}/${target}.manifest)
  set(ZEN_RC_ICON ${CMAKE_SOURCE_DIR}/resources/icon/app.ico)
  configure_file(${CMAKE_SOURCE_DIR}/resources/${manifest} ${ZEN_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/resources/version.rc.in ${dir}/version.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/version.rc)
  set_source_files_properties(${dir}/version.rc PROPERTIES OBJECT_DEPENDS "${ZEN_RC_MANIFEST};${ZEN_RC_ICON}")
endfunction()
