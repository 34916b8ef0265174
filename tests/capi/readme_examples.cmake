# cmake -DREADME=README.md -DFILES=a;b -P readme_examples.cmake: each file's text appears in
# the README as it is, so the examples there are the ones the tests build and run.
file(READ ${README} readme)
foreach(f ${FILES})
  file(READ ${f} text)
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show ${f} as it is")
  endif()
endforeach()
