library(testthat)
library(morvelan)
test_check("morvelan")
