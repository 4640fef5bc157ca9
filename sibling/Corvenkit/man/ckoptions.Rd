\name{ckoptions}
\alias{ckoptions}
\title{Set and Read the Options of Attached Packages}
\description{
  Packages attach their option lists to the options framework of
  \pkg{Corvenkit}, each under a prefix (for instance \code{"morvelan"}).
  \code{ckoptions} sets such options, or returns all of them.
}
\usage{
ckoptions(...)
}
\arguments{
  \item{...}{options as \code{name = value}. A name is an option's own name
    (\code{numberSteps}) or its prefixed form (\code{morvelan.numberSteps}).
    A list given without a name stands for its elements, so a list
    returned by \code{ckoptions()} can be given back.}
}
\details{
  Every name is looked up before anything is set: an unknown name ends
  with an error that names it, and nothing is set. Once unknown names are
  relaxed (by a package, through the framework's C service
  \code{"relaxUnknownQVoption"}), an unknown name gives a warning and its
  argument is skipped.

  The arguments are then set in the order given, each through the setting
  handler of the package that owns the option, which checks the value.
  Afterwards every attached package's final handler is called once (also
  when a setting failed), so that packages that copy \code{cores} and
  \code{printlevel} follow them.

  The framework has two options of its own:
  \describe{
    \item{\code{cores}}{the number of cores that packages use, a positive
      whole number; default 1.}
    \item{\code{printlevel}}{how much packages print, a whole number;
      default 1.}
  }
}
\value{
  With arguments, \code{NULL}, invisibly. Without arguments, a named list:
  one element per attached prefix, itself the named list of that package's
  options in the order of its names table, followed by \code{cores} and
  \code{printlevel}.
}
\examples{
op <- ckoptions()
ckoptions(cores = 2)
ckoptions()$cores
ckoptions(cores = op$cores)
}
\keyword{utilities}
