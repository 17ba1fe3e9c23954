# Against a real MariaDB server and client, one test per case. scripts/test.sh
# starts a throwaway server and exports where it is; without one the cases
# are skipped (exit 77) with the reason.
foreach(case defaults dump failing_script passwords database_and_path edges stop
             prompt)
  add_test(NAME integration_${case}
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/integration_test.sh
                   $<TARGET_FILE:sqlimport> ${case})
  set_tests_properties(integration_${case} PROPERTIES
    LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
