# Everything runs against the project-local library .rlib, which the deps
# targets fill from CRAN on first use.
export R_LIBS_USER := $(CURDIR)/.rlib
export QUORVIAL_LIB := $(CURDIR)/.rlib
RSCRIPT := Rscript --no-save --no-restore

.PHONY: deps deps-suggests deps-bench install forecast test check check-cran sanitize valgrind bench m3 m1-tune learn-priors accuracy-experiments learn-calibration clean

deps:
	@mkdir -p .rlib
	$(RSCRIPT) tools/install-deps.R core

deps-suggests:
	@mkdir -p .rlib
	$(RSCRIPT) tools/install-deps.R suggests

deps-bench:
	@mkdir -p .rlib
	$(RSCRIPT) tools/install-deps.R bench

# The installed package is rebuilt only when a source changed: R CMD INSTALL
# then recompiles the C++ files newer than their objects. A changed header or
# Makevars, which it cannot see, or a first install clean the objects first.
PKG_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) \
	$(wildcard src/*.cpp src/*.h src/Makevars src/Makevars.win)
INSTALL_STAMP := .rlib/.Quorvial-installed

install: deps $(INSTALL_STAMP)

$(INSTALL_STAMP): $(PKG_SOURCES)
	R CMD INSTALL $(if $(filter src/%.h src/Makevars%,$?),--preclean) --no-multiarch -l .rlib .
	touch $@

# The main job: a real forecast on a series that ships with R.
forecast: deps-suggests install
	$(RSCRIPT) tools/run-forecast.R

test: deps-suggests install
	$(RSCRIPT) tools/run-tests.R

check: deps-suggests
	rm -rf check && mkdir -p check
	cd check && R CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual Quorvial_*.tar.gz

bench: deps-bench install
	$(RSCRIPT) bench/design.R
	$(RSCRIPT) bench/quantiles.R
	$(RSCRIPT) bench/workflow.R
	$(RSCRIPT) bench/kernels.R

# M3 accuracy and calibration against forecast::ets (M3_SUBSET=200 for a quick run).
m3: deps-bench install
	$(RSCRIPT) bench/m3.R

# The tuning runs on the M1 competition that chose the settings compared on M3.
m1-tune: deps-bench install
	$(RSCRIPT) bench/m1-tune.R

# The default priors, learned from the M1 and tourism (Tcomp) training series,
# into R/sysdata.rda; then the package is installed again with them.
learn-priors: deps-bench install
	$(RSCRIPT) bench/learn-priors.R
	R CMD INSTALL --preclean --no-multiarch -l .rlib .

# The experiments on M1 and Tcomp that chose the defaults.
accuracy-experiments: deps-bench install
	$(RSCRIPT) bench/accuracy-experiments.R

# The calibration table of forecast(calibration = "default"), learned on the
# M1 and tourism training parts; rerun after the defaults of bayes_ets() change,
# then reinstall.
learn-calibration: deps-bench install
	$(RSCRIPT) bench/learn-calibration.R

# R CMD check --as-cran without the network checks; fails on ERROR or WARNING.
check-cran: deps-suggests
	sh tools/check-cran.sh

# The test suite against an AddressSanitizer/UBSan build (library .rlib-san).
sanitize: deps-suggests
	sh tools/sanitize.sh

# The test suite under valgrind's memcheck (library .rlib-vg); about half an hour.
valgrind: deps-suggests
	sh tools/valgrind.sh

clean:
	rm -rf check .rlib-san .rlib-vg src/*.o src/*.so $(INSTALL_STAMP)
