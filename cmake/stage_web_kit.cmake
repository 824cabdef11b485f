# Stages the web developer's npm package in the build tree and packs it: the kit's own files, the
# page API declarations and the secure-storage script from web/, and package.json with the project's
# version, so the package's version is always the project's.
# -DSOURCE=<repo>/web -DOUT=<build>/web-kit -DVERSION=<x.y.z> -DNPM=<npm or empty>
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/package")
file(GLOB kit_files "${SOURCE}/kit/*")
file(COPY ${kit_files} DESTINATION "${OUT}/package")
file(COPY "${SOURCE}/lumorel.d.ts" DESTINATION "${OUT}/package")
configure_file("${SOURCE}/secure-storage.js" "${OUT}/package/secure-storage-script.js" COPYONLY)
file(READ "${OUT}/package/package.json" manifest)
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")
file(WRITE "${OUT}/package/package.json" "${manifest}\n")
if(NPM)
  execute_process(COMMAND "${NPM}" pack --silent --pack-destination "${OUT}"
                  WORKING_DIRECTORY "${OUT}/package" RESULT_VARIABLE packed OUTPUT_QUIET)
  if(NOT packed EQUAL 0)
    message(FATAL_ERROR "npm pack of the web kit failed (${packed})")
  endif()
endif()
