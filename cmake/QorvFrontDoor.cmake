# A library's inside (its internal headers, and the headers beside its sources) is for the library
# itself and for the programs that take it apart: test programs, benchmarks, fuzz targets and the
# library's own tools, each marked with the target property QORV_SEES_INSIDE. Checked once every
# target of the tree exists, so a later target_link_libraries or target_include_directories counts
# as much as the first, whatever made the target (plain add_library included).

# qorv_library_inside(LIBRARY INTERNAL FOLDER...): LIBRARY's inside is handed out by the target
# INTERNAL and lies in the FOLDERs (absolute).
function(qorv_library_inside library internal)
  string(JOIN "|" inside ${library} ${internal} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QORV_LIBRARY_INSIDES "${inside}")
endfunction()

function(_qorv_targets_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _qorv_targets_below(${child} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Fails the configure naming every target that is no owner of an inside and not marked, yet links
# the target handing the inside out or has one of its folders among its include folders.
function(qorv_check_front_doors)
  get_property(insides GLOBAL PROPERTY QORV_LIBRARY_INSIDES)
  _qorv_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(wrong)
  foreach(inside IN LISTS insides)
    string(REPLACE "|" ";" parts "${inside}")
    list(POP_FRONT parts library internal)
    set(folders ${parts})
    if(NOT TARGET ${internal})
      list(APPEND wrong "${internal}: no such target (qorv_library_inside of ${library})")
    endif()
    foreach(target IN LISTS targets)
      get_target_property(sees ${target} QORV_SEES_INSIDE)
      if(target STREQUAL library OR target STREQUAL internal OR sees)
        continue()
      endif()
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(links ${target} ${property})
        foreach(link IN LISTS links)
          # A name or one inside a generator expression ($<LINK_ONLY:name>, $<$<CONFIG:X>:name>).
          if(link MATCHES "(^|[:<>,])${internal}($|[>,])")
            list(APPEND wrong "${target} links ${internal} (${property})")
          endif()
        endforeach()
      endforeach()
      foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(includes ${target} ${property})
        foreach(include IN LISTS includes)
          string(REGEX REPLACE "^\\$<(BUILD_INTERFACE|BUILD_LOCAL_INTERFACE):(.*)>$" "\\2" include "${include}")
          foreach(folder IN LISTS folders)
            cmake_path(IS_PREFIX folder "${include}" NORMALIZE below)
            if(below)
              list(APPEND wrong "${target} sees ${folder} (${property})")
            endif()
          endforeach()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  if(wrong)
    list(JOIN wrong "\n  " text)
    message(FATAL_ERROR "A library's inside is for its tests, tools, benchmarks and fuzz targets alone (mark "
                        "one with the property QORV_SEES_INSIDE); these take it:\n  ${text}")
  endif()
endfunction()
