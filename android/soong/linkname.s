// Lets analysis_test.go declare a function whose body is elsewhere.
